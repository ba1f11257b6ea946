/*
 * Implements two groups of JSON builtins: applying a JSON Patch to a document, and writing JSON
 * text again with its numbers spelled exactly as they were read. A patch is first read into a
 * PatchDocument by from_json, then patch() runs its operations in order through a Patcher. The
 * Patcher owns the document and counts the values that copy operations make across one call. Each
 * operation is charged with work::step, and the depth of the result is checked after the last one.
 * For writing, SpelledValue::from_json_text builds a tree through the SAX builder SpelledBuilder,
 * and write_spelled prints it compactly or, for marshal_with_options, indented according to the
 * options read by read_layout.
 */
#include "opawasm/builtins/impls/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_sax.h"
#include "base/nesting.h"
#include "base/try.h"
#include "opawasm/builtins/json_io.h"
#include "opawasm/builtins/work.h"

namespace virelantix::opawasm::builtins::impls::json {
namespace {

using nlohmann::json;
using Op = PatchOperation::Op;

// A patch is tiny next to what "copy" can make of it: every copy may double
// the document. Copies are therefore limited to this many values per call,
// and the patched document to this nesting depth (the writer and the
// comparisons recurse).
constexpr uint64_t kMaxCopiedValues = uint64_t{1} << 20;
// Applies both to each copy's target (path depth plus copied depth) and to the final document in
// patch().
constexpr size_t kMaxDepth = base::nesting::kPatchedJson;

// Pairs the wire name of an operation with its enum value; read_operation and op_name both scan
// kOps, so the two directions stay in step.
struct OpName {
  const char* name;
  Op op;
};
constexpr OpName kOps[] = {{"add", Op::kAdd},   {"remove", Op::kRemove}, {"replace", Op::kReplace},
                           {"move", Op::kMove}, {"copy", Op::kCopy},     {"test", Op::kTest}};

// Used only to label error messages; an op not in kOps gives an empty name.
const char* op_name(Op op) {
  for (const auto& o : kOps)
    if (o.op == op) return o.name;
  return "";
}

// Reads a pointer-valued member such as "from" or "path", failing when it is absent or not a
// string.
Result<std::string> pointer_member(const json::object_t& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(std::string("missing field \"") + key + "\"");
  if (!it->second.is_string()) {
    return fail(std::string("invalid type: \"") + key + "\" must be a string");
  }
  return it->second.get<std::string>();
}

// Fields other than the ones each op needs are ignored, e.g. a "value" on "remove". For move and
// copy, "from" is read before "path", so a missing "from" is the error reported first.
Result<PatchOperation> read_operation(const json& j) {
  if (!j.is_object()) return fail("invalid type: a patch operation must be an object");
  const auto& obj = j.get_ref<const json::object_t&>();
  auto op_it = obj.find("op");
  if (op_it == obj.end()) return fail("missing field \"op\"");
  if (!op_it->second.is_string()) return fail("invalid type: \"op\" must be a string");
  const auto& name = op_it->second.get_ref<const std::string&>();
  PatchOperation out;
  bool known = false;
  for (const auto& o : kOps) {
    if (name == o.name) {
      out.op = o.op;
      known = true;
    }
  }
  if (!known) {
    return fail(
        "unknown variant \"" + name +
        "\", expected one of \"add\", \"remove\", \"replace\", \"move\", \"copy\", \"test\"");
  }
  if (out.op == Op::kMove || out.op == Op::kCopy) {
    VLX_ASSIGN_OR_RETURN(out.from, pointer_member(obj, "from"));
  }
  VLX_ASSIGN_OR_RETURN(out.path, pointer_member(obj, "path"));
  if (out.op == Op::kAdd || out.op == Op::kReplace || out.op == Op::kTest) {
    auto value = obj.find("value");
    if (value == obj.end()) return fail("missing field \"value\"");
    out.value = value->second;
  }
  return out;
}

// `text` with every "~" + `code` replaced by `to`, scanning left to right.
std::string unescape(std::string_view text, char code, char to) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '~' && i + 1 < text.size() && text[i + 1] == code) {
      out += to;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// JSON Pointer: "" is the whole document; otherwise "/" then tokens split at
// every "/", with "~1" read as "/" and then "~0" as "~".
Result<std::vector<std::string>> parse_pointer(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer.front() != '/') return fail("invalid JSON pointer");
  size_t start = 1;
  while (true) {
    const size_t slash = pointer.find('/', start);
    std::string_view raw =
        pointer.substr(start, slash == std::string_view::npos ? slash : slash - start);
    tokens.push_back(unescape(unescape(raw, '1', '/'), '0', '~'));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return tokens;
}

// An array index token: "0" or digits without a leading zero or sign, at most
// `limit`.
bool parse_index(const std::string& token, size_t limit, size_t& index) {
  if (token.empty() || (token.size() > 1 && token.front() == '0')) return false;
  size_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    const size_t digit = static_cast<size_t>(c - '0');
    // value <= limit / 10 keeps value * 10 + digit from wrapping.
    if (value > limit / 10 || value * 10 + digit > limit) return false;
    value = value * 10 + digit;
  }
  index = value;
  return true;
}

// Follows the first `count` tokens from the root. Passing tokens.size() - 1 yields the parent of
// the target. It returns nullptr when a member is missing, an index is out of range or a token
// would step into a scalar.
json* resolve(json& doc, const std::vector<std::string>& tokens, size_t count) {
  json* at = &doc;
  for (size_t i = 0; i < count; ++i) {
    const std::string& token = tokens[i];
    if (at->is_object()) {
      auto& obj = at->get_ref<json::object_t&>();
      auto it = obj.find(token);
      if (it == obj.end()) return nullptr;
      at = &it->second;
    } else if (at->is_array()) {
      auto& arr = at->get_ref<json::array_t&>();
      size_t index = 0;
      if (arr.empty() || !parse_index(token, arr.size() - 1, index)) return nullptr;
      at = &arr[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

// Numbers are equal only when both are integers or both are floating-point:
// 1 and 1.0 differ. Objects compare irrespective of member order.
bool strict_equal(const json& a, const json& b) {
  const bool a_int = a.is_number_integer();
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<uint64_t>() == b.get<uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      // Mixed signedness: equal only for the same non-negative value.
      const json& s = a.is_number_unsigned() ? b : a;
      const json& u = a.is_number_unsigned() ? a : b;
      return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
    }
    return a.get<int64_t>() == b.get<int64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array: {
      const auto& x = a.get_ref<const json::array_t&>();
      const auto& y = b.get_ref<const json::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!strict_equal(x[i], y[i])) return false;
      return true;
    }
    case json::value_t::object: {
      const auto& x = a.get_ref<const json::object_t&>();
      const auto& y = b.get_ref<const json::object_t&>();
      if (x.size() != y.size()) return false;
      // Both maps are ordered by key, so equal key sets line up pairwise and one simultaneous walk
      // is enough.
      for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy)
        if (ix->first != iy->first || !strict_equal(ix->second, iy->second)) return false;
      return true;
    }
    default:
      // Floats, strings, booleans and null compare by nlohmann's own equality once the types
      // match.
      return a == b;
  }
}

struct Extent {
  uint64_t values = 0;
  // Example: a scalar has depth 0, [1] has depth 1, and [[ ]] has depth 2.
  size_t depth = 0;  // containers on the way to the deepest value
};

// Counts values and nesting without recursion, stopping once either passes
// its cap (the caller only compares against the caps).
Extent measure(const json& root, uint64_t max_values, size_t max_depth) {
  Extent out;
  // An explicit stack keeps deeply nested input from exhausting the call stack. Each entry holds a
  // value and the number of containers above it.
  std::vector<std::pair<const json*, size_t>> stack{{&root, 0}};
  while (!stack.empty() && out.values <= max_values && out.depth <= max_depth) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    ++out.values;
    if (v->is_array() || v->is_object()) {
      if (depth + 1 > out.depth) out.depth = depth + 1;
      for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
    }
  }
  return out;
}

// Applies operations one at a time to doc_. A failed operation can leave doc_ partly changed,
// which patch() never returns, because it stops at the first error.
class Patcher {
 public:
  explicit Patcher(json doc) : doc_(std::move(doc)) {}

  Result<void> apply(const PatchOperation& op) {
    switch (op.op) {
      case Op::kAdd:
        return add(op.path, op.value);
      case Op::kRemove:
        return remove(op.path).map([](json&&) {});
      case Op::kReplace:
        return replace(op.path, op.value);
      case Op::kMove:
        return move(op.from, op.path);
      case Op::kCopy:
        return copy(op.from, op.path);
      case Op::kTest:
        return test(op.path, op.value);
    }
    return fail("unknown operation");
  }

  // Rvalue-qualified, so taking the document consumes the patcher.
  json take() && { return std::move(doc_); }
  const json& doc() const { return doc_; }

 private:
  // An empty path replaces the whole document. Object members are inserted or overwritten. In an
  // array, "-" appends and an index may equal the size: for size 2, "2" appends and "3" fails.
  Result<void> add(const std::string& path, json value) {
    VLX_ASSIGN_OR_RETURN(auto tokens, parse_pointer(path));
    if (tokens.empty()) {
      doc_ = std::move(value);
      return {};
    }
    json* parent = resolve(doc_, tokens, tokens.size() - 1);
    if (parent == nullptr) return fail("path \"" + path + "\" has no parent");
    const std::string& last = tokens.back();
    if (parent->is_object()) {
      parent->get_ref<json::object_t&>().insert_or_assign(last, std::move(value));
      return {};
    }
    if (parent->is_array()) {
      auto& arr = parent->get_ref<json::array_t&>();
      size_t index = 0;
      if (last == "-") {
        arr.push_back(std::move(value));
        return {};
      }
      if (!parse_index(last, arr.size(), index)) {
        return fail("path \"" + path + "\" is not a valid array position");
      }
      arr.insert(arr.begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
      return {};
    }
    return fail("path \"" + path + "\" has no parent");
  }

  // Returns the removed value so that move can re-add it without copying. Array indexes must name
  // an existing element, so "-" and size are rejected here.
  Result<json> remove(const std::string& path) {
    VLX_ASSIGN_OR_RETURN(auto tokens, parse_pointer(path));
    if (tokens.empty()) return fail("cannot remove the whole document");
    json* parent = resolve(doc_, tokens, tokens.size() - 1);
    const std::string& last = tokens.back();
    if (parent != nullptr && parent->is_object()) {
      auto& obj = parent->get_ref<json::object_t&>();
      auto it = obj.find(last);
      if (it != obj.end()) {
        json out = std::move(it->second);
        obj.erase(it);
        return out;
      }
    } else if (parent != nullptr && parent->is_array()) {
      auto& arr = parent->get_ref<json::array_t&>();
      size_t index = 0;
      if (!arr.empty() && parse_index(last, arr.size() - 1, index)) {
        json out = std::move(arr[index]);
        arr.erase(arr.begin() + static_cast<std::ptrdiff_t>(index));
        return out;
      }
    }
    return fail("path \"" + path + "\" does not exist");
  }

  Result<void> replace(const std::string& path, json value) {
    VLX_ASSIGN_OR_RETURN(auto tokens, parse_pointer(path));
    // An empty path resolves to the root, so the whole document is replaced.
    json* target = resolve(doc_, tokens, tokens.size());
    if (target == nullptr) return fail("path \"" + path + "\" does not exist");
    *target = std::move(value);
    return {};
  }

  // The check is textual: from "/a" blocks "/a/b" but allows "/ab", since the character after the
  // prefix must be "/". An empty "from" blocks every non-empty path.
  Result<void> move(const std::string& from, const std::string& path) {
    if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 &&
        path[from.size()] == '/') {
      return fail("cannot move a value into itself");
    }
    // Removal comes first, so array indexes in `path` are read against the array after the element
    // left it.
    VLX_ASSIGN_OR_RETURN(json value, remove(from));
    return add(path, std::move(value));
  }

  // Limits and charges are checked before anything changes. Values are counted against the budget
  // left for this call, and the copy's depth below the target is checked against kMaxDepth.
  Result<void> copy(const std::string& from, const std::string& path) {
    VLX_ASSIGN_OR_RETURN(auto from_tokens, parse_pointer(from));
    VLX_ASSIGN_OR_RETURN(auto path_tokens, parse_pointer(path));
    const json* source = resolve(doc_, from_tokens, from_tokens.size());
    if (source == nullptr) return fail("path \"" + from + "\" does not exist");
    // copied_ never passes kMaxCopiedValues, because any copy that would exceed it fails before
    // copied_ grows.
    const uint64_t budget = kMaxCopiedValues - copied_;
    const Extent extent = measure(*source, budget, kMaxDepth);
    // measure stops once it passes the budget, so values is at most budget + 1 here. That is
    // enough to tell over from not over.
    if (extent.values > budget) return fail("the patch copies too many values");
    // Example: path "/a/b" (2 tokens) with a source of depth 3 reaches 5.
    if (path_tokens.size() + extent.depth > kMaxDepth)
      return fail("the patched document nests too deeply");
    copied_ += extent.values;
    VLX_TRY(work::take(extent.values * work::kItemOverhead));
    // add takes its value by value, so *source is copied before add changes the document, and no
    // pointer into doc_ is used after it moves.
    return add(path, *source);
  }

  Result<void> test(const std::string& path, const json& value) {
    VLX_ASSIGN_OR_RETURN(auto tokens, parse_pointer(path));
    const json* target = resolve(doc_, tokens, tokens.size());
    if (target == nullptr) return fail("path \"" + path + "\" does not exist");
    if (!strict_equal(*target, value)) return fail("the value at \"" + path + "\" differs");
    return {};
  }

  json doc_;
  // Values made by copy operations so far in this patch() call.
  uint64_t copied_ = 0;
};

}  // namespace

// Stops at the first invalid element and returns that element's error.
Result<PatchDocument> PatchDocument::from_json(const nlohmann::json& j) {
  if (!j.is_array()) return fail("invalid type: a patch document must be an array");
  PatchDocument out;
  out.operations.reserve(j.size());
  for (const auto& element : j) {
    VLX_ASSIGN_OR_RETURN(auto op, read_operation(element));
    out.operations.push_back(std::move(op));
  }
  return out;
}

Result<nlohmann::json> patch(nlohmann::json object, PatchDocument patch) {
  Patcher patcher(std::move(object));
  // Example message: "cannot apply patch operation 2 (remove): path "/x" does not exist", with the
  // inner error kept as context.
  for (size_t i = 0; i < patch.operations.size(); ++i) {
    const PatchOperation& op = patch.operations[i];
    VLX_TRY(work::step());
    if (auto applied = patcher.apply(op); !applied) {
      std::string message = "cannot apply patch operation " + std::to_string(i) + " (" +
                            op_name(op.op) + "): " + applied.error().message();
      return tl::unexpected(std::move(applied.error()).context(std::move(message)));
    }
  }
  // add, replace and move can also nest the document deeper, and copy only checks its own target,
  // so the final document is measured once more here. The value cap is unbounded, so only depth
  // can stop the walk early.
  if (measure(patcher.doc(), UINT64_MAX, kMaxDepth).depth > kMaxDepth) {
    return fail("the patched document nests too deeply");
  }
  return std::move(patcher).take();
}

}  // namespace virelantix::opawasm::builtins::impls::json

namespace virelantix::opawasm::builtins::impls::json {
namespace {

// Builds a SpelledValue from the reader's events, numbers as their text.
class SpelledBuilder : public base::json_sax::NumbersAsText {
 public:
  explicit SpelledBuilder(SpelledValue& root) : root_(root) {}

  bool Null() { return put(SpelledValue{}); }
  bool Bool(bool b) {
    SpelledValue v;
    v.kind = b ? SpelledValue::Kind::kTrue : SpelledValue::Kind::kFalse;
    return put(std::move(v));
  }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    SpelledValue v;
    v.kind = SpelledValue::Kind::kNumber;
    v.text.assign(str, len);
    return put(std::move(v));
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    SpelledValue v;
    v.kind = SpelledValue::Kind::kString;
    v.text.assign(str, len);
    return put(std::move(v));
  }
  // The key is held until the member's value is placed, which moves it into the parent's keys.
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    pending_key_.assign(str, len);
    return true;
  }
  bool StartObject() { return open(SpelledValue::Kind::kObject); }
  bool EndObject(rapidjson::SizeType) {
    // Keys in byte order, the last of repeated keys winning (as a map would).
    SpelledValue& obj = *open_.back();
    const std::vector<size_t> kept = base::json_sax::members_in_key_order(
        obj.keys.size(), [&](size_t i) -> const std::string& { return obj.keys[i]; });
    std::vector<std::string> keys;
    std::vector<SpelledValue> values;
    keys.reserve(kept.size());
    values.reserve(kept.size());
    for (const size_t i : kept) {
      keys.push_back(std::move(obj.keys[i]));
      values.push_back(std::move(obj.items[i]));
    }
    obj.keys = std::move(keys);
    obj.items = std::move(values);
    open_.pop_back();
    return true;
  }
  bool StartArray() { return open(SpelledValue::Kind::kArray); }
  // Arrays keep their elements in input order; only objects are reordered on close.
  bool EndArray(rapidjson::SizeType) {
    open_.pop_back();
    return true;
  }
  bool too_deep() const { return too_deep_; }

 private:
  // Places a finished value where the reader is: the root, an array's next
  // element or the member under the pending key. Returns the stored value.
  SpelledValue* place(SpelledValue v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    SpelledValue& parent = *open_.back();
    if (parent.kind == SpelledValue::Kind::kObject) parent.keys.push_back(std::move(pending_key_));
    parent.items.push_back(std::move(v));
    return &parent.items.back();
  }
  bool put(SpelledValue v) { return place(std::move(v)) != nullptr; }
  bool open(SpelledValue::Kind kind) {
    // Returning false makes rapidjson stop with an error. from_json_text checks too_deep_ first,
    // so the message names the depth rather than the generic stop.
    if (open_.size() >= static_cast<size_t>(json_io::kMaxDepth)) return too_deep_ = true, false;
    SpelledValue v;
    v.kind = kind;
    open_.push_back(place(std::move(v)));
    return true;
  }

  SpelledValue& root_;
  // Containers being filled, outermost first. Pointers stay valid: only the
  // innermost container grows while it is open.
  std::vector<SpelledValue*> open_;
  std::string pending_key_;
  bool too_deep_ = false;
};

// A string as the reference's encoder writes it, HTML-safe.
void append_go_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // The text was checked as UTF-8 when it was read; U+2028 and U+2029
    // (E2 80 A8 / A9) are escaped for script contexts.
    size_t len = c >= 0xf0 ? 4 : (c >= 0xe0 ? 3 : 2);
    if (len == 3 && i + 2 < s.size() && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// The defaults give compact output, as in go_json_text. pretty turns on a newline plus prefix plus
// one indent per level before each element and before each closing bracket.
struct Layout {
  bool pretty = false;
  std::string prefix;
  std::string indent = "\t";
};

// False, writing nothing, once the call's budget has run out: a long
// prefix or indent repeats on every line.
bool newline(std::string& out, const Layout& layout, int depth) {
  if (!work::take(1 + layout.prefix.size() + static_cast<size_t>(depth) * layout.indent.size()))
    return false;
  out += '\n';
  out += layout.prefix;
  for (int i = 0; i < depth; ++i) out += layout.indent;
  return true;
}

// Writes pretty output whenever the layout asks for it. If a newline is refused by the budget, the
// function returns with partial text, and marshal_with_options then reports the failure. Empty
// containers are always written as "[]" or "{}" with no line breaks.
void write_spelled(std::string& out, const SpelledValue& v, const Layout& layout, int depth) {
  using Kind = SpelledValue::Kind;
  switch (v.kind) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kFalse:
      out += "false";
      return;
    case Kind::kTrue:
      out += "true";
      return;
    case Kind::kNumber:
      out += v.text;
      return;
    case Kind::kString:
      append_go_string(out, v.text);
      return;
    case Kind::kArray:
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        if (layout.pretty && !newline(out, layout, depth + 1)) return;
        write_spelled(out, v.items[i], layout, depth + 1);
      }
      if (layout.pretty && !newline(out, layout, depth)) return;
      out += ']';
      return;
    case Kind::kObject:
      if (v.items.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        if (layout.pretty && !newline(out, layout, depth + 1)) return;
        append_go_string(out, v.keys[i]);
        // Pretty output puts a space after the colon and compact output does not.
        out += layout.pretty ? ": " : ":";
        write_spelled(out, v.items[i], layout, depth + 1);
      }
      if (layout.pretty && !newline(out, layout, depth)) return;
      out += '}';
      return;
  }
}

// Example: {"indent":"  "} turns pretty output on, and {"indent":"  ","pretty":false} keeps it
// compact. An explicit "pretty" always wins over the implication. Keys are visited in the object's
// own sorted order, and `index` counts that order.
Result<Layout> read_layout(const nlohmann::json& opts) {
  const std::string where = "json.marshal_with_options: operand 2 ";
  if (!opts.is_object()) return fail(where + "must be object but got " + opts.type_name());
  Layout layout;
  bool implied = false, explicit_set = false, explicit_value = false;
  size_t index = 0;
  for (const auto& [key, value] : opts.items()) {
    // Keys appear in messages as quoted strings.
    const std::string quoted = nlohmann::json(key).dump();
    if (key == "prefix" || key == "indent") {
      if (!value.is_string())
        return fail(where + "key " + quoted + " failed cast to string: operand " +
                    std::to_string(index) + " must be string but got " + value.type_name());
      (key == "prefix" ? layout.prefix : layout.indent) = value.get<std::string>();
      implied = true;
    } else if (key == "pretty") {
      if (!value.is_boolean()) return fail(where + "key " + quoted + " failed cast to bool");
      explicit_set = true;
      explicit_value = value.get<bool>();
    } else {
      return fail(where + "object contained unknown key " + quoted);
    }
    ++index;
  }
  layout.pretty = explicit_set ? explicit_value : implied;
  return layout;
}

}  // namespace

// Parsing is iterative and stops after the first value, so nesting is limited by the builder's
// depth check instead of recursion. Trailing text is then checked by hand from the stream's
// position.
Result<SpelledValue> SpelledValue::from_json_text(std::string_view text) {
  std::string scratch;
  const std::string_view json_text = json_io::module_numbers_as_json(text, scratch);
  SpelledValue root;
  SpelledBuilder builder(root);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(json_text.data(), json_text.size());
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, builder);
  if (builder.too_deep()) return fail("invalid JSON text: nested too deeply");
  if (!ok)
    return fail(std::string("invalid JSON text: ") + rapidjson::GetParseError_En(ok.Code()) +
                " (at byte " + std::to_string(ok.Offset()) + ")");
  // Only whitespace may follow the value.
  for (size_t i = stream.Tell(); i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return fail("invalid JSON text: trailing characters (at byte " + std::to_string(i) + ")");
  }
  return root;
}

std::string SpelledValue::go_json_text() const {
  std::string out;
  write_spelled(out, *this, Layout{}, 0);
  return out;
}

Result<std::string> marshal_with_options(SpelledValue x, nlohmann::json opts) {
  VLX_ASSIGN_OR_RETURN(Layout layout, read_layout(opts));
  std::string out;
  // The pretty form starts with the prefix too (the reference's indenter
  // puts it only after line breaks, and the built-in adds it in front).
  if (layout.pretty) out = layout.prefix;
  write_spelled(out, x, layout, 0);
  // Fails when the writing above stopped for the budget.
  VLX_TRY(work::take(0));
  return out;
}

}  // namespace virelantix::opawasm::builtins::impls::json
