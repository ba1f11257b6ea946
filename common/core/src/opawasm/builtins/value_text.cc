#include "opawasm/builtins/value_text.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/try.h"
#include "opawasm/builtins/json_io.h"
#include "opawasm/builtins/value_order.h"

namespace virelantix::opawasm::builtins::value_text {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view t, size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// Index just past the string that starts at `i` (the end of the text when it
// is not closed).
size_t skip_string(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// False when the text holds a set or a key that is no string. A text that is
// not well formed counts as JSON, so that the JSON reader reports it.
bool is_json(std::string_view t) {
  std::vector<char> open;  // 'a' array, 'o' object
  // After "{" or an object's ",": a string key and ":" must follow.
  const auto string_key_at = [&](size_t i) {
    i = skip_space(t, i);
    if (i >= t.size() || t[i] != '"') return false;
    i = skip_space(t, skip_string(t, i));
    return i < t.size() && t[i] == ':';
  };
  for (size_t i = 0; i < t.size(); ++i) {
    switch (t[i]) {
      case '"':
        i = skip_string(t, i) - 1;
        break;
      case '[':
        open.push_back('a');
        break;
      case '{':
        if (const size_t j = skip_space(t, i + 1); j < t.size() && t[j] != '}') {
          if (!string_key_at(i + 1)) return false;
        }
        open.push_back('o');
        break;
      case ',':
        if (!open.empty() && open.back() == 'o' && !string_key_at(i + 1)) return false;
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        break;
      case 's':  // outside strings only "set()" holds an "s" followed by "et("
        if (t.substr(i, 4) == "set(") return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// While a text is read, a set is held as an object whose one key is this byte,
// which is not UTF-8, so that no key read from a text can be it.
const std::string kSetKey = "\xff";

const nlohmann::json* wrapped_elements(const nlohmann::json& j) {
  if (!j.is_object() || j.size() != 1) return nullptr;
  auto it = j.find(kSetKey);
  return it == j.end() ? nullptr : &*it;
}

// Sorts the elements of every set in `j`, innermost first, and drops repeats.
void sort_sets(nlohmann::json& j) {
  if (!j.is_structured()) return;
  for (auto& e : j) sort_sets(e);
  if (wrapped_elements(j)) {
    auto& v = j[kSetKey].get_ref<nlohmann::json::array_t&>();
    {
      static const value_order::SetElements sets = wrapped_elements;
      const auto less = [](const nlohmann::json& a, const nlohmann::json& b) {
        return value_order::compare(a, b, &sets) < 0;
      };
      std::sort(v.begin(), v.end(), less);
      v.erase(std::unique(v.begin(), v.end(),
                          [](const nlohmann::json& a, const nlohmann::json& b) {
                            return value_order::compare(a, b, &sets) == 0;
                          }),
              v.end());
    }
  }
}

// Replaces every set held as above by the array of its elements, outermost
// first, so that each array is at its final place when it is recorded.
void unwrap_sets(nlohmann::json& j, std::unordered_set<const nlohmann::json*>* sets) {
  if (j.is_object() && wrapped_elements(j)) {
    nlohmann::json elements = std::move(j[kSetKey]);
    j = std::move(elements);
    if (sets) sets->insert(&j);
  }
  if (j.is_structured())
    for (auto& e : j) unwrap_sets(e, sets);
}

// Reads a value text with sets held as above. Scalars are read by the JSON
// reader, token by token.
class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  Result<nlohmann::json> document() {
    VLX_ASSIGN_OR_RETURN(nlohmann::json v, value(0));
    if (skip_space(t_, i_) != t_.size()) return tl::unexpected(error("trailing characters"));
    return v;
  }

 private:
  ChainedError error(std::string_view what) const {
    return ChainedError("invalid value text: " + std::string(what) + " at byte " +
                        std::to_string(i_));
  }

  bool next_is(char c) {
    i_ = skip_space(t_, i_);
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  Result<nlohmann::json> value(int depth) {
    if (depth > json_io::kMaxDepth) return tl::unexpected(error("nesting too deep"));
    i_ = skip_space(t_, i_);
    if (i_ >= t_.size()) return tl::unexpected(error("value expected"));
    if (t_[i_] == '[') {
      ++i_;
      nlohmann::json out = nlohmann::json::array();
      if (next_is(']')) return out;
      do {
        VLX_ASSIGN_OR_RETURN(nlohmann::json e, value(depth + 1));
        out.push_back(std::move(e));
      } while (next_is(','));
      if (!next_is(']')) return tl::unexpected(error("\",\" or \"]\" expected"));
      return out;
    }
    if (t_[i_] == '{') {
      ++i_;
      if (next_is('}')) return nlohmann::json::object();
      VLX_ASSIGN_OR_RETURN(nlohmann::json first, value(depth + 1));
      if (next_is(':')) return object(std::move(first), depth);
      nlohmann::json elements = nlohmann::json::array();
      elements.push_back(std::move(first));
      while (next_is(',')) {
        VLX_ASSIGN_OR_RETURN(nlohmann::json e, value(depth + 1));
        elements.push_back(std::move(e));
      }
      if (!next_is('}')) return tl::unexpected(error("\",\" or \"}\" expected"));
      return nlohmann::json::object({{kSetKey, std::move(elements)}});
    }
    if (t_.substr(i_, 5) == "set()") {
      i_ += 5;
      return nlohmann::json::object({{kSetKey, nlohmann::json::array()}});
    }
    const size_t start = i_;
    if (t_[i_] == '"') {
      i_ = skip_string(t_, i_);
    } else {
      while (i_ < t_.size() && !is_space(t_[i_]) &&
             std::string_view(",:]}").find(t_[i_]) == std::string_view::npos)
        ++i_;
    }
    return json_io::parse(t_.substr(start, i_ - start));
  }

  // The rest of an object whose first key has been read.
  Result<nlohmann::json> object(nlohmann::json key, int depth) {
    nlohmann::json out = nlohmann::json::object();
    while (true) {
      VLX_ASSIGN_OR_RETURN(nlohmann::json v, value(depth + 1));
      std::string name;
      if (key.is_string()) {
        name = std::move(key.get_ref<std::string&>());
      } else {
        // The module writes such a key as its JSON text.
        sort_sets(key);
        unwrap_sets(key, nullptr);
        VLX_ASSIGN_OR_RETURN(name, json_io::dump(key));
      }
      out[std::move(name)] = std::move(v);
      if (!next_is(',')) break;
      VLX_ASSIGN_OR_RETURN(key, value(depth + 1));
      if (!next_is(':')) return tl::unexpected(error("\":\" expected"));
    }
    if (!next_is('}')) return tl::unexpected(error("\",\" or \"}\" expected"));
    return out;
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

Result<std::string_view> as_json(std::string_view text, std::string& scratch) {
  if (is_json(text)) return text;
  VLX_ASSIGN_OR_RETURN(nlohmann::json v, Reader(text).document());
  sort_sets(v);
  unwrap_sets(v, nullptr);
  VLX_ASSIGN_OR_RETURN(scratch, json_io::dump(v));
  return std::string_view(scratch);
}

Result<nlohmann::json> to_json(std::string_view text,
                               std::chrono::steady_clock::time_point deadline) {
  if (is_json(text)) return json_io::parse(text, deadline);
  // "{X}" where X is one JSON value: a set of one element, whose order is
  // settled.
  const size_t first = skip_space(text, 0);
  size_t last = text.size();
  while (last > first && is_space(text[last - 1])) --last;
  if (last - first >= 2 && text[first] == '{' && text[last - 1] == '}') {
    const std::string_view inner = text.substr(first + 1, last - first - 2);
    if (is_json(inner)) {
      if (auto v = json_io::parse(inner, deadline)) {
        nlohmann::json out = nlohmann::json::array();
        out.push_back(std::move(*v));
        return out;
      }
    }
  }
  VLX_ASSIGN_OR_RETURN(nlohmann::json v, Reader(text).document());
  sort_sets(v);
  unwrap_sets(v, nullptr);
  return v;
}

Result<Value> Value::from_value_text(std::string_view text) {
  Value out;
  auto root = std::make_unique<nlohmann::json>();
  if (is_json(text)) {
    VLX_ASSIGN_OR_RETURN(*root, json_io::parse(text));
  } else {
    VLX_ASSIGN_OR_RETURN(*root, Reader(text).document());
    sort_sets(*root);
    unwrap_sets(*root, &out.sets_);
  }
  out.root_ = std::move(root);
  return out;
}

}  // namespace virelantix::opawasm::builtins::value_text
