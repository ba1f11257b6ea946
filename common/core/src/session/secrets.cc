#include "session/secrets.h"

#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/base64.h"
#include "base/debug_str.h"
#include "base/utf8.h"
#include "capsule/key_object.h"

namespace virelantix::session {

namespace {

struct Secrets {
  std::vector<std::string_view> all;
  size_t longest = 0;
};

}  // namespace

struct SecretRegistry::State {
  struct Entry {
    size_t holds = 0;
    // Its place in `unheld` while `holds` is 0.
    std::list<const std::string*>::iterator place;
  };
  using Entries = std::unordered_map<std::string, Entry>;

  State();
  ~State();

  // With `mu` held: every secret, as views that hold while it is held.
  Secrets secrets() const;
  // With `mu` held: makes `entry` (no longer held) the most recently used
  // unheld one and forgets the least recently used beyond the capacity.
  void release_to_unheld(Entries::iterator entry);

  // Every live registry's state, so that a fork can wait until none is in
  // use: the child inherits each lock as the fork found it.
  static std::mutex live_mu;
  static std::unordered_set<State*>& live();
  static void lock_all_for_fork();
  static void unlock_all_after_fork();

  mutable std::mutex mu;
  std::string api_key;  // guarded by mu
  Entries entries;      // guarded by mu
  // The entries that no Hold keeps, least recently used first; their keys
  // (which stay in place while the map rehashes).
  std::list<const std::string*> unheld;  // guarded by mu
};

namespace {

constexpr size_t kShortest = 8;
constexpr size_t kUnheldCapacity = 4096;

// A stretch [begin, end) of a text to replace.
struct Stretch {
  size_t begin, end;
};

// A text read once with its backslash escapes decoded; plain byte i came
// from the stretch [from[i], to[i]) of the text.
struct Decoded {
  std::string plain;
  std::vector<size_t> from, to;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at` as a number, or -1.
long hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = hex_digit(text[at + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The escape at `at` (a backslash): the bytes it stands for, appended to
// `out`, and its length in `text`; 0 when it is no escape of the two
// grammars (the backslash then stands for itself).
size_t decode_escape(std::string_view text, size_t at, std::string& out) {
  if (at + 1 >= text.size()) return 0;
  switch (text[at + 1]) {
    case '"':
    case '\\':
    case '/':
      out += text[at + 1];
      return 2;
    case 'b':
      out += '\b';
      return 2;
    case 'f':
      out += '\f';
      return 2;
    case 'n':
      out += '\n';
      return 2;
    case 'r':
      out += '\r';
      return 2;
    case 't':
      out += '\t';
      return 2;
    case '0':
      out += '\0';
      return 2;
    case 'u':
      break;
    default:
      return 0;
  }
  if (at + 2 < text.size() && text[at + 2] == '{') {  // \u{X}: 1 to 6 hex digits
    uint32_t cp = 0;
    size_t k = at + 3;
    while (k < text.size() && k < at + 9 && hex_digit(text[k]) >= 0)
      cp = cp * 16 + hex_digit(text[k++]);
    if (k == at + 3 || k >= text.size() || text[k] != '}') return 0;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    base::utf8::append_code_point(out, cp);
    return k + 1 - at;
  }
  const long unit = hex4(text, at + 2);  // \uXXXX, a surrogate only in a pair
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return 0;
  if (unit < 0xD800 || unit > 0xDBFF) {
    base::utf8::append_code_point(out, static_cast<char32_t>(unit));
    return 6;
  }
  if (at + 12 > text.size() || text[at + 6] != '\\' || text[at + 7] != 'u') return 0;
  const long low = hex4(text, at + 8);
  if (low < 0xDC00 || low > 0xDFFF) return 0;
  base::utf8::append_code_point(out, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                                         (static_cast<uint32_t>(low) - 0xDC00));
  return 12;
}

// False when `text` holds no escape (nothing to look at twice).
bool decode_escapes(std::string_view text, Decoded& d) {
  if (text.find('\\') == std::string_view::npos) return false;
  d.plain.reserve(text.size());
  d.from.reserve(text.size());
  d.to.reserve(text.size());
  bool any = false;
  std::string piece;
  for (size_t i = 0; i < text.size();) {
    size_t length = 0;
    piece.clear();
    if (text[i] == '\\') length = decode_escape(text, i, piece);
    if (length == 0) {
      piece.assign(1, text[i]);
      length = 1;
    } else {
      any = true;
    }
    for (char c : piece) {
      d.plain += c;
      d.from.push_back(i);
      d.to.push_back(i + length);
    }
    i += length;
  }
  return any;
}

// Every stretch of `text` that spells a secret, literally or through
// escapes; sorted and merged.
std::vector<Stretch> secret_stretches(std::string_view text, const Secrets& secrets) {
  std::vector<Stretch> found;
  for (std::string_view s : secrets.all) {
    for (size_t at = text.find(s); at != std::string_view::npos; at = text.find(s, at + 1))
      found.push_back({at, at + s.size()});
  }
  Decoded d;
  if (decode_escapes(text, d)) {
    const std::string_view plain = d.plain;
    for (std::string_view s : secrets.all) {
      for (size_t at = plain.find(s); at != std::string_view::npos; at = plain.find(s, at + 1))
        found.push_back({d.from[at], d.to[at + s.size() - 1]});
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Stretch& a, const Stretch& b) { return a.begin < b.begin; });
  std::vector<Stretch> merged;
  for (const Stretch& s : found) {
    if (!merged.empty() && s.begin < merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

// `text` up to `stop` with each stretch replaced by the mark; a stretch that
// begins before `stop` is replaced whole.
std::string replace_stretches(std::string_view text, const std::vector<Stretch>& stretches,
                              size_t stop) {
  std::string out;
  out.reserve(std::min(text.size(), stop));
  size_t at = 0;
  for (const Stretch& s : stretches) {
    if (s.begin >= stop) break;
    out.append(text.substr(at, s.begin - at));
    out += SecretRegistry::kMark;
    at = s.end;
  }
  if (at < stop) out.append(text.substr(at, stop - at));
  return out;
}

// A scrubbed prefix of `text`: all of it (`complete`), or at least `need`
// bytes of scrubbed text. Only a window of the text is looked at, widened
// until it gives `need` bytes, so a huge text costs no more than its start;
// what the window gives stops `margin` bytes before its end, where a secret
// that began could still run past the window (an escape takes at most six
// bytes per byte it stands for).
std::string scrubbed_prefix(std::string_view text, const Secrets& secrets, size_t need,
                            bool& complete) {
  const size_t margin = 6 * secrets.longest + 12;
  size_t window = std::min(text.size(), need + margin);
  for (;;) {
    complete = window == text.size();
    const std::string_view part = text.substr(0, window);
    std::string out = replace_stretches(part, secret_stretches(part, secrets),
                                        complete ? window : window - margin);
    if (complete || out.size() >= need) return out;
    window = std::min(text.size(), window * 2);
  }
}

// Where the longest tail of `text` begins that is the start of a secret
// (literally, or through escapes); text.size() when there is none.
size_t secret_tail_start(std::string_view text, const Secrets& secrets) {
  auto longest_tail = [&](std::string_view t) {
    size_t start = t.size();
    for (std::string_view s : secrets.all) {
      const size_t first = t.size() > s.size() ? t.size() - s.size() : 0;
      for (size_t p = first; p < start; ++p) {
        if (t[p] == s[0] && s.starts_with(t.substr(p))) {
          start = p;
          break;
        }
      }
    }
    return start;
  };
  size_t start = longest_tail(text);
  Decoded d;
  if (decode_escapes(text, d)) {
    const size_t plain_start = longest_tail(d.plain);
    if (plain_start < d.plain.size()) start = std::min(start, d.from[plain_start]);
  }
  return start;
}

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; });
}

// Whether `rest` (a backslash and what follows it) is the start of an escape
// that the end of the text cut off.
bool cut_escape(std::string_view rest) {
  if (rest.size() == 1) return true;
  if (rest[1] != 'u') return false;  // the other escapes are whole or none
  if (rest.size() > 2 && rest[2] == '{') return rest.size() <= 9 && is_hex(rest.substr(3));
  if (rest.size() <= 6) return is_hex(rest.substr(2));
  // A high surrogate and the start of the low one of its pair.
  const std::string_view low = rest.substr(6);
  return is_hex(rest.substr(2, 4)) && low.size() < 6 && low[0] == '\\' &&
         (low.size() == 1 || (low[1] == 'u' && is_hex(low.substr(2))));
}

// Where the escape begins that `text` ends inside of; text.size() when it
// ends on a whole escape or none.
size_t cut_escape_start(std::string_view text) {
  size_t lone = std::string_view::npos;  // the last backslash that stands for itself
  std::string scratch;
  for (size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    scratch.clear();
    const size_t length = decode_escape(text, i, scratch);
    if (length == 0) lone = i;
    i += length == 0 ? 1 : length;
  }
  return lone != std::string_view::npos && cut_escape(text.substr(lone)) ? lone : text.size();
}

// `text` cut to at most `keep` bytes (whole characters), without a tail that
// is an escape cut short or the start of a secret, followed by the marker
// for `full_size`.
std::string cut(std::string text, size_t keep, const Secrets& secrets, size_t full_size) {
  if (keep < text.size()) {
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
  }
  text.resize(cut_escape_start(text));
  text.resize(secret_tail_start(text, secrets));
  text += base::utf8::clip_marker(full_size);
  return text;
}

// The debug form of `text` without its quotes, and its length.
std::string escaped(std::string_view text) {
  std::string form = base::debug_str(text);
  return form.substr(1, form.size() - 2);
}

size_t escaped_size(std::string_view text) { return base::debug_str(text).size() - 2; }

// SecretRegistry::quote_in_error under the registry's lock (or with no
// secret at all).
SessionError compose_quoting(SessionError::Kind kind, const QuotedBody& q,
                             const Secrets& secrets) {
  auto scrubbed = [&](std::string_view text) {
    return replace_stretches(text, secret_stretches(text, secrets), text.size());
  };
  const size_t name = SessionError::kind_name(kind).size();
  const size_t text_room = kMessageLimit - name - 2;   // Name: message
  const size_t debug_room = kMessageLimit - name - 4;  // Name("message")
  const std::string head = scrubbed(q.before);
  bool complete = false;
  std::string body = scrubbed_prefix(q.body, secrets, text_room + 1, complete);
  if (q.escape) body = escaped(body);
  std::string message;
  bool whole = false;
  if (complete) {
    const std::string tail = scrubbed(q.after);
    whole = head.size() + body.size() + tail.size() <= text_room &&
            escaped_size(head) + escaped_size(body) + escaped_size(tail) <= debug_room;
    if (whole) message = head + body + tail;
  }
  if (!whole) {
    const std::string tail = scrubbed(q.after_when_cut.value_or(q.after));
    const size_t marker = base::utf8::clip_marker(q.body.size()).size();  // nothing to escape
    const size_t text_fixed = head.size() + tail.size() + marker;
    const size_t debug_fixed = escaped_size(head) + escaped_size(tail) + marker;
    const size_t text_keep = text_room > text_fixed ? text_room - text_fixed : 0;
    const size_t debug_keep = debug_room > debug_fixed ? debug_room - debug_fixed : 0;
    const size_t keep = std::min(text_keep, base::debug_str_fit(body, debug_keep));
    message = head + cut(std::move(body), keep, secrets, q.body.size()) + tail;
  }
  // Stretches of raw key bytes may have split a character.
  if (!base::utf8::is_valid(message)) message = base::utf8::lossy(message);
  return SessionError(kind, std::move(message));
}

std::string upper_hex(std::string hex) {
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c; });
  return hex;
}

std::vector<std::string> key_forms(std::span<const uint8_t> key) {
  std::string hex = base::hex_lower(key);
  std::string upper = upper_hex(hex);
  return {std::string(reinterpret_cast<const char*>(key.data()), key.size()),
          base::base64_encode(key), std::move(hex), std::move(upper)};
}

}  // namespace

std::mutex SecretRegistry::State::live_mu;

std::unordered_set<SecretRegistry::State*>& SecretRegistry::State::live() {
  static auto* states = new std::unordered_set<State*>();  // never destroyed
  return *states;
}

void SecretRegistry::State::lock_all_for_fork() {
  live_mu.lock();
  for (State* state : live()) state->mu.lock();
}

void SecretRegistry::State::unlock_all_after_fork() {
  for (State* state : live()) state->mu.unlock();
  live_mu.unlock();
}

SecretRegistry::State::State() {
  static const bool registered =
      pthread_atfork(lock_all_for_fork, unlock_all_after_fork, unlock_all_after_fork) == 0;
  (void)registered;
  std::lock_guard lock(live_mu);
  live().insert(this);
}

SecretRegistry::State::~State() {
  std::lock_guard lock(live_mu);
  live().erase(this);
}

void SecretRegistry::State::release_to_unheld(Entries::iterator entry) {
  entry->second.place = unheld.insert(unheld.end(), &entry->first);
  while (unheld.size() > kUnheldCapacity) {
    const std::string* oldest = unheld.front();
    unheld.pop_front();
    entries.erase(entries.find(*oldest));
  }
}

Secrets SecretRegistry::State::secrets() const {
  Secrets out;
  out.all.reserve(entries.size() + 1);
  if (!api_key.empty()) out.all.push_back(api_key);
  for (const auto& entry : entries) out.all.push_back(entry.first);
  for (std::string_view s : out.all) out.longest = std::max(out.longest, s.size());
  return out;
}

// ---------------------------------------------------------------- Hold

SecretRegistry::Hold& SecretRegistry::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    forms_ = std::move(other.forms_);
    other.forms_.clear();
  }
  return *this;
}

SecretRegistry::Hold::~Hold() { release(); }

void SecretRegistry::Hold::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    for (const std::string* form : forms_) {
      auto it = state_->entries.find(*form);
      if (it != state_->entries.end() && --it->second.holds == 0) state_->release_to_unheld(it);
    }
  }
  forms_.clear();
  state_.reset();
}

// ---------------------------------------------------------------- registry

SecretRegistry::SecretRegistry() : state_(std::make_shared<State>()) {}

SecretRegistry::~SecretRegistry() = default;

void SecretRegistry::add_locked(std::string secret) {
  State& s = *state_;
  if (secret.size() < kShortest || secret == s.api_key) return;
  auto [it, inserted] = s.entries.try_emplace(std::move(secret));
  State::Entry& entry = it->second;
  if (entry.holds > 0) return;
  if (!inserted) s.unheld.erase(entry.place);
  s.release_to_unheld(it);
}

SecretRegistry::Hold SecretRegistry::hold_forms(std::vector<std::string> forms) {
  Hold hold;
  hold.state_ = state_;
  hold.forms_.reserve(forms.size());  // no push_back below can fail
  State& s = *state_;
  std::lock_guard lock(s.mu);
  for (auto& form : forms) {
    if (form.size() < kShortest || form == s.api_key) continue;
    auto [it, inserted] = s.entries.try_emplace(std::move(form));
    State::Entry& entry = it->second;
    if (!inserted && entry.holds == 0) s.unheld.erase(entry.place);
    ++entry.holds;
    hold.forms_.push_back(&it->first);
  }
  return hold;
}

void SecretRegistry::set_api_key(std::string_view key) {
  std::lock_guard lock(state_->mu);
  state_->api_key = key.size() >= kShortest ? std::string(key) : std::string();
}

SecretRegistry::Hold SecretRegistry::hold_text(std::string_view secret) {
  return hold_forms({std::string(secret)});
}

SecretRegistry::Hold SecretRegistry::hold_data_key(std::string_view key_text) {
  std::vector<std::string> forms{std::string(key_text)};
  std::vector<uint8_t> key_object;
  base::Base64DecodeError b64_error;
  if (base::base64_decode(key_text, key_object, b64_error)) {
    if (auto key = capsule::deserialize_ciphertext(key_object)) {
      auto more = key_forms(key->ciphertext);
      forms.insert(forms.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
    }
  }
  return hold_forms(std::move(forms));
}

void SecretRegistry::add_text(std::string_view secret) {
  std::lock_guard lock(state_->mu);
  add_locked(std::string(secret));
}

void SecretRegistry::add_key(std::span<const uint8_t> key) {
  auto forms = key_forms(key);
  std::lock_guard lock(state_->mu);
  for (auto& form : forms) add_locked(std::move(form));
}

size_t SecretRegistry::size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size() + (state_->api_key.empty() ? 0 : 1);
}

void SecretRegistry::scrub(std::string& message) const {
  std::lock_guard lock(state_->mu);
  const Secrets secrets = state_->secrets();
  const auto stretches = secret_stretches(message, secrets);
  if (!stretches.empty()) message = replace_stretches(message, stretches, message.size());
}

void SecretRegistry::scrub(SessionError& error) const {
  std::lock_guard lock(state_->mu);
  const Secrets secrets = state_->secrets();
  std::string& message = error.message();
  const size_t name = SessionError::kind_name(error.kind()).size();
  const size_t text_room = kMessageLimit - name - 2;   // Name: message
  const size_t debug_room = kMessageLimit - name - 4;  // Name("message")
  bool complete = false;
  std::string out = scrubbed_prefix(message, secrets, text_room + 1, complete);
  if (!complete || out.size() > text_room || base::debug_str_fit(out, debug_room) < out.size()) {
    const size_t marker = base::utf8::clip_marker(message.size()).size();
    const size_t keep = std::min(text_room - marker, base::debug_str_fit(out, debug_room - marker));
    out = cut(std::move(out), keep, secrets, message.size());
  }
  // Stretches of raw key bytes may have split a character.
  message = base::utf8::is_valid(out) ? std::move(out) : base::utf8::lossy(out);
}

std::string SecretRegistry::quote_remote(std::string_view text) const {
  std::lock_guard lock(state_->mu);
  const Secrets secrets = state_->secrets();
  bool complete = false;
  std::string out = scrubbed_prefix(text, secrets, kRemoteTextLimit + 1, complete);
  if (complete && out.size() <= kRemoteTextLimit) return out;
  return cut(std::move(out), kRemoteTextLimit, secrets, text.size());
}

SessionError SecretRegistry::quote_in_error(SessionError::Kind kind,
                                            const QuotedBody& quoted) const {
  std::lock_guard lock(state_->mu);
  return compose_quoting(kind, quoted, state_->secrets());
}

SessionError quote_in_error(SessionError::Kind kind, const QuotedBody& quoted,
                            const SecretRegistry* secrets) {
  return secrets != nullptr ? secrets->quote_in_error(kind, quoted)
                            : compose_quoting(kind, quoted, Secrets{});
}

std::string quote_remote(std::string_view text, const SecretRegistry* secrets) {
  return secrets != nullptr ? secrets->quote_remote(text) : clip_remote_text(text);
}

}  // namespace virelantix::session
