#include "arrow.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "base/debug_str.h"
#include "base/try.h"
#include "base/utf8.h"

namespace virelantix::binding::arrow {
namespace {

// Lengths and offsets beyond this are refused before any arithmetic on
// them, so that no sum of two of them overflows.
constexpr int64_t kMaxLength = int64_t{1} << 62;
// Quoted names and formats are cut to this many bytes.
constexpr size_t kQuoteLimit = 120;
constexpr int64_t kInlineView = 12;
constexpr size_t kViewSize = 16;

// How a column's cells lie in its buffers (arrow.h).
enum class Layout { Offsets32, Offsets64, Views };

// The one table of the column types: a type is added here, with its
// layout.
struct TypeRow {
  CellType type;
  const char* format;
  std::string_view name;
  bool text;
  Layout layout;
};
constexpr TypeRow kTypes[] = {
    {CellType::String, "u", "string", true, Layout::Offsets32},
    {CellType::LargeString, "U", "large_string", true, Layout::Offsets64},
    {CellType::StringView, "vu", "string_view", true, Layout::Views},
    {CellType::Binary, "z", "binary", false, Layout::Offsets32},
    {CellType::LargeBinary, "Z", "large_binary", false, Layout::Offsets64},
    {CellType::BinaryView, "vz", "binary_view", false, Layout::Views},
};

const TypeRow& row_of(CellType type) {
  for (const auto& row : kTypes) {
    if (row.type == type) return row;
  }
  return kTypes[3];
}

Layout layout_of(CellType type) { return row_of(type).layout; }

// The type of a column of Arrow format `format`, if it is one that can be
// sealed: the one place where the import reads a format.
std::optional<CellType> type_from_format(std::string_view format) {
  for (const auto& row : kTypes) {
    if (format == row.format) return row.type;
  }
  return std::nullopt;
}

std::string quoted(std::string_view text) { return base::debug_str_within(text, kQuoteLimit); }

Fault value_fault(std::string message) { return Fault{Fault::Class::Value, std::move(message)}; }

// The common names of the other formats, for the refusal of a column type.
std::string describe_format(std::string_view format) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"n", "null"},    {"b", "bool"},        {"c", "int8"},
      {"C", "uint8"},   {"s", "int16"},       {"S", "uint16"},
      {"i", "int32"},   {"I", "uint32"},      {"l", "int64"},
      {"L", "uint64"},  {"e", "float16"},     {"f", "float"},
      {"g", "double"},  {"tdD", "date32"},    {"tdm", "date64"},
      {"+l", "list"},   {"+L", "large_list"}, {"+vl", "list_view"},
      {"+s", "struct"}, {"+m", "map"},        {"+r", "run_end_encoded"},
  };
  for (const auto& [f, name] : kNames) {
    if (format == f) return std::string(name);
  }
  if (format.starts_with("ts")) return "timestamp";
  if (format.starts_with("tt")) return "time";
  if (format.starts_with("tD")) return "duration";
  if (format.starts_with("ti")) return "interval";
  if (format.starts_with("d:")) return "decimal";
  if (format.starts_with("w:")) return "fixed_size_binary";
  if (format.starts_with("+w:")) return "fixed_size_list";
  if (format.starts_with("+u")) return "union";
  return "unknown";
}

// The refusal of a column's type: `what` names it, `advice` says what to
// do instead.
Fault refuse_type(const std::string& column, std::string_view what, std::string_view advice) {
  return Fault{Fault::Class::Type,
               "column " + quoted(column) + " has type " + std::string(what) +
                   ", which cannot be sealed: strings, binaries, booleans, integers, floats, "
                   "decimals, dates, times, timestamps, durations and nulls can; " +
                   std::string(advice)};
}

bool valid_extent(int64_t offset, int64_t length) {
  return offset >= 0 && length >= 0 && offset <= kMaxLength && length <= kMaxLength;
}

// ---------------------------------------------------------------- the producer's memory

// RAM and swap: no buffer of a producer in this process can be larger.
uint64_t memory_bytes() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return static_cast<uint64_t>(kMaxLength);
  const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  const uint64_t pages = uint64_t{info.totalram} + uint64_t{info.totalswap};
  if (pages > static_cast<uint64_t>(kMaxLength) / unit) return static_cast<uint64_t>(kMaxLength);
  return pages * unit;
}

// Whether every page of [p, p + n) is mapped in this process. mincore
// fails with ENOMEM on a page that is not; it reads no byte and touches no
// page. Any other failure cannot tell, and passes.
bool mapped(const void* p, uint64_t n) {
  if (n == 0) return true;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(p);
  if (n > UINTPTR_MAX - begin) return false;
  const uintptr_t end = begin + n;
  unsigned char residency[4096];
  for (uintptr_t at = begin & ~(page - 1); at < end;) {
    const uintptr_t span = std::min<uintptr_t>(end - at, sizeof residency * page);
    if (mincore(reinterpret_cast<void*>(at), span, residency) != 0 && errno == ENOMEM) {
      return false;
    }
    at += span;
  }
  return true;
}

enum class Gap { kNone, kTooLarge, kPastKnownEnd, kUnmapped };

// The check of every stretch of a producer's memory that its counts,
// lengths and offsets claim, before a byte of it is read.
class Reach {
 public:
  explicit Reach(const KnownBuffers& known) : known_(known), memory_(memory_bytes()) {}

  Gap check(const void* p, uint64_t bytes) {
    if (bytes == 0) return Gap::kNone;
    if (bytes > memory_) return Gap::kTooLarge;
    if (const uint8_t* end = known_.end_of(p)) {
      known_end_ = static_cast<uint64_t>(end - static_cast<const uint8_t*>(p));
      return bytes <= known_end_ ? Gap::kNone : Gap::kPastKnownEnd;
    }
    return mapped(p, bytes) ? Gap::kNone : Gap::kUnmapped;
  }
  // `count` items of `width` bytes each.
  Gap check(const void* p, uint64_t count, uint64_t width) {
    if (count > memory_ / width) return Gap::kTooLarge;
    return check(p, count * width);
  }
  // Bytes [from, to) of a buffer that starts at `buffer` and so holds at
  // least `to` bytes; only the stretch read needs to be mapped (a batch of
  // a stream is often a slice of one large buffer).
  Gap check_stretch(const uint8_t* buffer, uint64_t from, uint64_t to) {
    if (to == from) return Gap::kNone;
    if (to > memory_) return Gap::kTooLarge;
    if (const uint8_t* end = known_.end_of(buffer)) {
      known_end_ = static_cast<uint64_t>(end - buffer);
      return to <= known_end_ ? Gap::kNone : Gap::kPastKnownEnd;
    }
    return mapped(buffer + from, to - from) ? Gap::kNone : Gap::kUnmapped;
  }

  // "<subject> claims <claim>, ..." for a gap that check found.
  std::string refusal(Gap gap, const std::string& subject, const std::string& claim) const {
    std::string text = subject + " claims " + claim;
    switch (gap) {
      case Gap::kNone:
        break;
      case Gap::kTooLarge:
        text += ", more than this machine's memory holds";
        break;
      case Gap::kPastKnownEnd:
        text += ", past the end of the buffer that holds it (" + std::to_string(known_end_) +
                " bytes)";
        break;
      case Gap::kUnmapped:
        text += ", past the end of the memory that holds it";
        break;
    }
    return text;
  }

 private:
  const KnownBuffers& known_;
  uint64_t memory_;
  uint64_t known_end_ = 0;  // of the last check that found a known buffer
};

std::string bytes_of(uint64_t n, std::string_view what) {
  return std::to_string(n) + " bytes of " + std::string(what);
}

// The value of the key "ARROW:extension:name" in a schema's metadata,
// which the C data interface lays out as int32 pair count, then per pair
// int32 length and bytes of the key and of the value. Each stretch is
// checked within reach before it is read; metadata that runs out of reach
// or claims negative lengths is reported as a refusal.
Result<std::optional<std::string>> extension_name(const ArrowSchema& schema,
                                                  const std::string& column, Reach& reach) {
  if (schema.metadata == nullptr) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(schema.metadata);
  auto invalid = [&]() {
    return tl::make_unexpected(
        value_fault("invalid Arrow schema: column " + quoted(column) + " has broken metadata"));
  };
  uint64_t at = 0;
  auto read_int = [&](int32_t& out) {
    if (reach.check(p + at, 4) != Gap::kNone) return false;
    std::memcpy(&out, p + at, 4);
    at += 4;
    return out >= 0;
  };
  auto read_bytes = [&](int32_t n, std::string_view& out) {
    if (reach.check(p + at, static_cast<uint64_t>(n)) != Gap::kNone) return false;
    out = std::string_view(reinterpret_cast<const char*>(p + at), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
    return true;
  };
  int32_t pairs;
  if (!read_int(pairs)) return invalid();
  for (int32_t i = 0; i < pairs; ++i) {
    int32_t n;
    std::string_view key, value;
    if (!read_int(n) || !read_bytes(n, key) || !read_int(n) || !read_bytes(n, value)) {
      return invalid();
    }
    if (key == "ARROW:extension:name") return std::string(value);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- UTF-8

// The length of the run of ASCII bytes that starts `bytes`: eight bytes at
// a time, four words per step, which compilers turn into vector loads.
size_t ascii_run(const uint8_t* p, size_t n) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if ((w & kHigh) != 0) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// The length of the well-formed sequence of two to four bytes at the start
// of [p, p + n), or 0: the table of well-formed sequences in Unicode 3.9
// (Table 3-7), which is base::utf8's rule; a lead byte's second byte is
// narrowed to exclude overlong forms, surrogates and what passes U+10FFFF.
inline size_t sequence_length(const uint8_t* p, size_t n) {
  const uint8_t lead = p[0];
  auto continuation = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF) return n >= 2 && continuation(p[1]) ? 2 : 0;
  uint8_t low = 0x80, high = 0xBF;
  size_t length;
  if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (n < length || p[1] < low || p[1] > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (!continuation(p[k])) return 0;
  }
  return length;
}

// Long ASCII runs go word-wise through ascii_run; within text that mixes
// scripts, a byte or a word at a time between the sequences.
bool valid_utf8(const uint8_t* p, size_t n) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = ascii_run(p, n);
  while (i < n) {
    if (p[i] < 0x80) {
      uint64_t w;
      if (n - i >= 8 && (std::memcpy(&w, p + i, 8), (w & kHigh) == 0)) {
        i += 8;
      } else {
        ++i;
      }
      continue;
    }
    const size_t length = sequence_length(p + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The first of `rows` cells, laid out back to back by `off` from element
// `first` on, that is not UTF-8. When the bytes of all the cells form UTF-8
// and no cell starts with a continuation byte, no sequence straddles two
// cells, so each cell is UTF-8 on its own: that is checked over the whole
// stretch first, and only when it fails are the cells taken one by one.
template <class Offset>
std::optional<int64_t> first_bad_text(const Offset* off, const uint8_t* data, int64_t first,
                                      int64_t rows) {
  const auto begin = static_cast<uint64_t>(off[first]);
  const auto end = static_cast<uint64_t>(off[first + rows]);
  const size_t ascii = ascii_run(data + begin, static_cast<size_t>(end - begin));
  if (ascii == end - begin) return std::nullopt;
  bool whole = valid_utf8(data + begin + ascii, static_cast<size_t>(end - begin - ascii));
  for (int64_t r = 0; whole && r < rows; ++r) {
    const auto at = static_cast<uint64_t>(off[first + r]);
    whole = at == end || (data[at] & 0xC0) != 0x80;
  }
  if (whole) return std::nullopt;
  for (int64_t r = 0; r < rows; ++r) {
    const auto at = static_cast<uint64_t>(off[first + r]);
    if (!valid_utf8(data + at, static_cast<size_t>(off[first + r + 1] - off[first + r]))) return r;
  }
  return std::nullopt;
}

bool bit_set(const uint8_t* bitmap, int64_t i) { return (bitmap[i >> 3] >> (i & 7)) & 1; }

// The first element of [first, first + n) whose validity bit is clear.
std::optional<int64_t> first_null(const uint8_t* bitmap, int64_t first, int64_t n) {
  int64_t i = first;
  const int64_t end = first + n;
  // Whole bytes at a time once aligned; a byte of all ones has no null.
  while (i < end && (i & 7) != 0) {
    if (!bit_set(bitmap, i)) return i - first;
    ++i;
  }
  while (end - i >= 8) {
    if (bitmap[i >> 3] != 0xFF) break;
    i += 8;
  }
  for (; i < end; ++i) {
    if (!bit_set(bitmap, i)) return i - first;
  }
  return std::nullopt;
}

// The null-count rules shared by the struct and its columns: a count of -1
// (unknown) or above 0 means the bitmap must be read; a positive count
// without a bitmap breaks the format. Returns the first null row.
Result<std::optional<int64_t>> find_null(const ArrowArray& a, int64_t first, int64_t rows,
                                         const std::string& what, Reach& reach) {
  if (a.null_count < -1 || a.null_count > a.length) {
    return tl::make_unexpected(value_fault("invalid Arrow array: " + what + " has null count " +
                                           std::to_string(a.null_count) + " for length " +
                                           std::to_string(a.length)));
  }
  if (a.null_count == 0 || rows == 0) return std::nullopt;
  const auto* bitmap = static_cast<const uint8_t*>(a.buffers[0]);
  if (bitmap == nullptr) {
    if (a.null_count == -1) return std::nullopt;
    return tl::make_unexpected(value_fault("invalid Arrow array: " + what + " counts " +
                                           std::to_string(a.null_count) +
                                           " nulls but has no validity bitmap"));
  }
  const auto bytes = static_cast<uint64_t>(((first + rows - 1) >> 3) - (first >> 3) + 1);
  if (const Gap gap = reach.check(bitmap + (first >> 3), bytes); gap != Gap::kNone) {
    return tl::make_unexpected(value_fault(
        "invalid Arrow array: " + reach.refusal(gap, what, bytes_of(bytes, "validity bitmap"))));
  }
  return first_null(bitmap, first, rows);
}

// The offsets of rows [first, first + rows] and the data they index: the
// offsets non-decreasing from a non-negative start, the data they span
// within reach from `data`.
template <class Offset>
Result<void> check_offsets(const void* buffer, const uint8_t* data, int64_t first, int64_t rows,
                           const std::string& column, Reach& reach) {
  const std::string subject = "column " + quoted(column);
  auto invalid = [&](const std::string& why) {
    return tl::make_unexpected(value_fault("invalid Arrow array: " + subject + " " + why));
  };
  const auto* off = static_cast<const Offset*>(buffer);
  if (off == nullptr) return invalid("has no offsets buffer");
  const auto count = static_cast<uint64_t>(rows) + 1;
  if (const Gap gap = reach.check(off + first, count, sizeof(Offset)); gap != Gap::kNone) {
    return tl::make_unexpected(value_fault(
        "invalid Arrow array: " +
        reach.refusal(gap, subject, std::to_string(count) + " offsets of " +
                                        std::to_string(sizeof(Offset)) + " bytes")));
  }
  Offset previous = off[first];
  if (previous < 0) return invalid("has a negative offset");
  for (int64_t i = 1; i <= rows; ++i) {
    const Offset next = off[first + i];
    if (next < previous) return invalid("has decreasing offsets at row " + std::to_string(i - 1));
    previous = next;
  }
  if (data == nullptr && previous != off[first]) return invalid("has no data buffer");
  // The data buffer begins at `data` and holds at least the last offset's
  // bytes.
  const auto extent = static_cast<uint64_t>(previous);
  if (const Gap gap = reach.check_stretch(data, static_cast<uint64_t>(off[first]), extent);
      gap != Gap::kNone) {
    return tl::make_unexpected(
        value_fault("invalid Arrow array: " + reach.refusal(gap, subject, bytes_of(extent, "data"))));
  }
  return {};
}

Result<void> check_views(const ArrowArray& a, ColumnCells& cells, int64_t rows,
                         const std::string& column, Reach& reach) {
  const std::string subject = "column " + quoted(column);
  auto invalid = [&](const std::string& why) {
    return tl::make_unexpected(value_fault("invalid Arrow array: " + subject + " " + why));
  };
  auto refuse = [&](Gap gap, const std::string& claim) {
    return tl::make_unexpected(
        value_fault("invalid Arrow array: " + reach.refusal(gap, subject, claim)));
  };
  // validity, views, the data buffers, their sizes; the count and the
  // table of buffers are checked by the caller.
  const int64_t count = a.n_buffers - 3;
  const auto* sizes = static_cast<const int64_t*>(a.buffers[a.n_buffers - 1]);
  if (count > 0 && sizes == nullptr) return invalid("has no buffer sizes");
  if (const Gap gap = reach.check(sizes, static_cast<uint64_t>(count), sizeof(int64_t));
      gap != Gap::kNone) {
    return refuse(gap, std::to_string(count) + " buffer sizes");
  }
  cells.view_data = a.buffers + 2;
  cells.views = static_cast<const uint8_t*>(a.buffers[1]);
  if (rows == 0) return {};
  if (cells.views == nullptr) return invalid("has no views buffer");
  if (const Gap gap = reach.check(cells.views + cells.first * kViewSize,
                                  static_cast<uint64_t>(rows), kViewSize);
      gap != Gap::kNone) {
    return refuse(gap, std::to_string(rows) + " views");
  }
  // Each data buffer a view names is checked once, when first named.
  std::unordered_set<int32_t> reached;
  int32_t last_reached = -1;
  for (int64_t i = 0; i < rows; ++i) {
    const uint8_t* v = cells.views + (cells.first + i) * kViewSize;
    int32_t length, index, offset;
    std::memcpy(&length, v, 4);
    if (length < 0) return invalid("has a negative view length at row " + std::to_string(i));
    if (length <= kInlineView) continue;
    std::memcpy(&index, v + 8, 4);
    std::memcpy(&offset, v + 12, 4);
    if (index < 0 || index >= count || offset < 0) {
      return invalid("has a view outside its data buffer at row " + std::to_string(i));
    }
    const int64_t size = sizes[index];
    const void* buffer = cells.view_data[index];
    if (size < 0 || (buffer == nullptr && size != 0)) return invalid("has an invalid data buffer");
    if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) >
        static_cast<uint64_t>(size)) {
      return invalid("has a view outside its data buffer at row " + std::to_string(i));
    }
    if (index == last_reached || !reached.insert(index).second) continue;
    last_reached = index;
    if (const Gap gap = reach.check(buffer, static_cast<uint64_t>(size)); gap != Gap::kNone) {
      return refuse(gap, bytes_of(static_cast<uint64_t>(size),
                                  "data in buffer " + std::to_string(index)));
    }
  }
  return {};
}

// The first row of a text column's cells that is not UTF-8.
std::optional<int64_t> first_bad_text(const ColumnCells& cells, int64_t rows) {
  switch (cells.type) {
    case CellType::String:
      return first_bad_text(static_cast<const int32_t*>(cells.offsets), cells.data, cells.first,
                            rows);
    case CellType::LargeString:
      return first_bad_text(static_cast<const int64_t*>(cells.offsets), cells.data, cells.first,
                            rows);
    default:
      for (int64_t r = 0; r < rows; ++r) {
        const auto cell = cells.cell(r);
        if (!valid_utf8(cell.data(), cell.size())) return r;
      }
      return std::nullopt;
  }
}

// ---------------------------------------------------------------- export nodes

// Releases an exported struct (an ArrowArray or ArrowSchema) whose
// private data is a Node: its children first, then the node. The
// children's `release` is called by the parent's; a consumer that moved a
// child out set that child's `release` to null and owns it from then on.
template <class Node, class S>
void release_node(S* s) {
  auto* node = static_cast<Node*>(s->private_data);
  for (S* child : node->children) {
    if (child->release != nullptr) child->release(child);
  }
  delete node;
  s->release = nullptr;
}

// What an exported array owns: its buffers, the pointer table and its
// children's structs.
struct ArrayNode {
  std::vector<Buffer> storage;
  std::vector<const void*> buffers;
  std::vector<ArrowArray> child_structs;
  std::vector<ArrowArray*> children;
};

struct SchemaNode {
  std::string format;
  std::string name;
  std::vector<ArrowSchema> child_structs;
  std::vector<ArrowSchema*> children;
};

// Older consumers refuse a null pointer even for an empty buffer.
alignas(64) const uint8_t kEmpty[64] = {};

// With `validity` the array's first buffer is its validity bitmap: the
// first of `storage` when `null_count` is above 0, else none (null).
void fill_array(OwnedArray& out, int64_t length, std::vector<Buffer> storage, bool validity,
                std::vector<OwnedArray> children, int64_t null_count = 0) {
  auto node = std::make_unique<ArrayNode>();
  node->storage = std::move(storage);
  if (validity && null_count == 0) node->buffers.push_back(nullptr);  // no nulls: no bitmap
  for (const auto& b : node->storage) node->buffers.push_back(b.empty() ? kEmpty : b.data());
  node->child_structs.resize(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    children[i].move_to(&node->child_structs[i]);
    node->children.push_back(&node->child_structs[i]);
  }
  out.reset();
  ArrowArray& a = *out.get();
  a.length = length;
  a.null_count = null_count;
  a.offset = 0;
  a.n_buffers = static_cast<int64_t>(node->buffers.size());
  a.n_children = static_cast<int64_t>(node->children.size());
  a.buffers = node->buffers.data();
  a.children = node->children.empty() ? nullptr : node->children.data();
  a.dictionary = nullptr;
  a.private_data = node.release();
  a.release = &release_node<ArrayNode, ArrowArray>;
}

void fill_schema(OwnedSchema& out, std::string format, const std::string& name,
                 std::vector<OwnedSchema> children) {
  auto node = std::make_unique<SchemaNode>();
  node->format = std::move(format);
  node->name = name;
  node->child_structs.resize(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    children[i].move_to(&node->child_structs[i]);
    node->children.push_back(&node->child_structs[i]);
  }
  out.reset();
  ArrowSchema& s = *out.get();
  s.format = node->format.c_str();
  s.name = node->name.c_str();
  s.metadata = nullptr;
  // Nullable, as the fields of the tables users write usually are, so that
  // a table read back compares equal to the one written.
  s.flags = ARROW_FLAG_NULLABLE;
  s.n_children = static_cast<int64_t>(node->children.size());
  s.children = node->children.empty() ? nullptr : node->children.data();
  s.dictionary = nullptr;
  s.private_data = node.release();
  s.release = &release_node<SchemaNode, ArrowSchema>;
}

template <class T>
Buffer bytes_of(const std::vector<T>& values) {
  Buffer out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// ---------------------------------------------------------------- stream

struct StreamState {
  OwnedSchema schema;
  std::vector<OwnedArray> batches;
  size_t next = 0;
};

// Copies the schema: the stream keeps its own for later calls.
void copy_schema(const ArrowSchema& from, OwnedSchema& to) {
  std::vector<OwnedSchema> children(static_cast<size_t>(from.n_children));
  for (size_t i = 0; i < children.size(); ++i) copy_schema(*from.children[i], children[i]);
  fill_schema(to, from.format, from.name != nullptr ? from.name : "", std::move(children));
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* state = static_cast<StreamState*>(stream->private_data);
  try {
    OwnedSchema copy;
    copy_schema(*state->schema, copy);
    copy.move_to(out);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* state = static_cast<StreamState*>(stream->private_data);
  if (state->next == state->batches.size()) {
    out->release = nullptr;  // the end
    return 0;
  }
  state->batches[state->next++].move_to(out);
  return 0;
}

const char* stream_last_error(ArrowArrayStream*) { return nullptr; }

void stream_release(ArrowArrayStream* stream) {
  delete static_cast<StreamState*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

std::string_view type_name(CellType type) { return row_of(type).name; }

std::optional<CellType> type_from_name(std::string_view name) {
  for (const auto& row : kTypes) {
    if (row.name == name) return row.type;
  }
  return std::nullopt;
}

const char* type_format(CellType type) { return row_of(type).format; }

bool is_text(CellType type) { return row_of(type).text; }

// ---------------------------------------------------------------- import

Result<std::vector<ColumnSchema>> table_columns(const ArrowSchema& schema) {
  if (schema.release == nullptr || schema.format == nullptr) {
    return tl::make_unexpected(value_fault("invalid Arrow schema: released or without a format"));
  }
  if (std::string_view(schema.format) != "+s") {
    return tl::make_unexpected(Fault{
        Fault::Class::Type, "an Arrow table or record batch (a struct of columns) is needed, not " +
                                describe_format(schema.format) + " (Arrow format " +
                                quoted(schema.format) + ")"});
  }
  if (schema.n_children < 0 || schema.n_children > kMaxLength ||
      (schema.n_children > 0 && schema.children == nullptr)) {
    return tl::make_unexpected(value_fault("invalid Arrow schema: bad column count"));
  }
  const KnownBuffers none;
  Reach reach(none);
  if (const Gap gap = reach.check(schema.children, static_cast<uint64_t>(schema.n_children),
                                  sizeof(ArrowSchema*));
      gap != Gap::kNone) {
    return tl::make_unexpected(value_fault(
        "invalid Arrow schema: " +
        reach.refusal(gap, "the table", std::to_string(schema.n_children) + " columns")));
  }
  std::vector<ColumnSchema> columns;
  columns.reserve(static_cast<size_t>(schema.n_children));
  for (int64_t i = 0; i < schema.n_children; ++i) {
    const ArrowSchema* child = schema.children[i];
    if (child == nullptr || child->format == nullptr) {
      return tl::make_unexpected(
          value_fault("invalid Arrow schema: column " + std::to_string(i) + " has no format"));
    }
    if (child->name == nullptr || !base::utf8::is_valid(child->name)) {
      return tl::make_unexpected(Fault{
          Fault::Class::Type,
          "column " + std::to_string(i) + " has a name that is not text" +
              (child->name == nullptr ? std::string(" (none)") : " (" + quoted(child->name) + ")") +
              ": every column needs a str name"});
    }
    std::string name = child->name;
    const std::string_view format = child->format;
    if (child->dictionary != nullptr) {
      return tl::make_unexpected(refuse_type(
          name,
          "dictionary (Arrow format " + quoted(format) +
              " with a dictionary; a pandas category or polars Categorical)",
          "decode it first (pyarrow: dictionary_decode(); pandas: astype(its values' type))"));
    }
    VLX_ASSIGN_OR_RETURN(const auto extension, extension_name(*child, name, reach));
    if (extension) {
      return tl::make_unexpected(
          refuse_type(name, "extension " + quoted(*extension) + " (Arrow format " + quoted(format) +
                                " with an extension name)",
                      "cast it to its storage type first (pyarrow: the array's .storage)"));
    }
    if (const std::optional<CellType> type = type_from_format(format)) {
      columns.push_back(ColumnSchema{std::move(name), *type, std::nullopt});
      continue;
    }
    std::optional<TypedType> typed = typed_from_format(format);
    if (!typed) {
      const std::string what = describe_format(format);
      const bool nested = format.starts_with("+");
      return tl::make_unexpected(refuse_type(
          name, what + " (Arrow format " + quoted(format) + ")",
          nested ? "flatten it into columns, or cast it to string (as JSON, say) first"
          : what == "fixed_size_binary" ? "cast it to binary first"
                                        : "cast it to one of them (to string, say) first"));
    }
    columns.push_back(ColumnSchema{std::move(name), CellType::String, std::move(typed)});
  }
  return columns;
}

void KnownBuffers::add(const void* start, uint64_t size) {
  const auto begin = reinterpret_cast<uintptr_t>(start);
  if (size == 0 || begin == 0 || size > UINTPTR_MAX - begin) return;
  regions_.push_back(Region{begin, begin + size});
}

void KnownBuffers::seal() {
  std::sort(regions_.begin(), regions_.end(),
            [](const Region& a, const Region& b) { return a.start < b.start; });
  for (size_t i = 1; i < regions_.size(); ++i) {
    regions_[i].end = std::max(regions_[i].end, regions_[i - 1].end);
  }
}

const uint8_t* KnownBuffers::end_of(const void* p) const {
  const auto at = reinterpret_cast<uintptr_t>(p);
  auto after = std::upper_bound(regions_.begin(), regions_.end(), at,
                                [](uintptr_t a, const Region& r) { return a < r.start; });
  if (after == regions_.begin()) return nullptr;
  const uintptr_t end = std::prev(after)->end;
  return end > at ? reinterpret_cast<const uint8_t*>(end) : nullptr;
}

std::span<const uint8_t> ColumnCells::cell(int64_t row) const {
  const int64_t i = first + row;
  switch (type) {
    case CellType::String:
    case CellType::Binary: {
      const auto* off = static_cast<const int32_t*>(offsets);
      return {data + off[i], static_cast<size_t>(off[i + 1] - off[i])};
    }
    case CellType::LargeString:
    case CellType::LargeBinary: {
      const auto* off = static_cast<const int64_t*>(offsets);
      return {data + off[i], static_cast<size_t>(off[i + 1] - off[i])};
    }
    case CellType::StringView:
    case CellType::BinaryView: {
      const uint8_t* v = views + i * kViewSize;
      int32_t length;
      std::memcpy(&length, v, 4);
      if (length <= kInlineView) return {v + 4, static_cast<size_t>(length)};
      int32_t index, offset;
      std::memcpy(&index, v + 8, 4);
      std::memcpy(&offset, v + 12, 4);
      return {static_cast<const uint8_t*>(view_data[index]) + offset, static_cast<size_t>(length)};
    }
  }
  return {};
}

namespace {

// The struct array of a batch itself, before its columns: alive, its
// extents, its one buffer, as many children as the schema has columns,
// and no null row.
Result<void> check_batch_struct(const ArrowArray& array, size_t column_count, int64_t row_base,
                                Reach& reach) {
  auto invalid = [](const std::string& why) {
    return tl::make_unexpected(value_fault("invalid Arrow array: " + why));
  };
  if (array.release == nullptr) return invalid("the batch is released");
  if (!valid_extent(array.offset, array.length)) return invalid("bad batch length or offset");
  if (array.n_buffers != 1 || array.buffers == nullptr) {
    return invalid("a record batch has one buffer, not " + std::to_string(array.n_buffers));
  }
  if (array.n_children != static_cast<int64_t>(column_count) ||
      (array.n_children > 0 && array.children == nullptr)) {
    return invalid("the batch has " + std::to_string(array.n_children) + " columns, the schema " +
                   std::to_string(column_count));
  }
  if (const Gap gap = reach.check(array.children, column_count, sizeof(ArrowArray*));
      gap != Gap::kNone) {
    return invalid(reach.refusal(gap, "the batch", std::to_string(column_count) + " columns"));
  }
  VLX_ASSIGN_OR_RETURN(const auto null_row,
                       find_null(array, array.offset, array.length, "the batch", reach));
  if (null_row) {
    return tl::make_unexpected(value_fault("row " + std::to_string(row_base + *null_row) +
                                           " is null: a capsule row cannot be null"));
  }
  return {};
}

// A column's child array as its layout has it: present, as long as the
// batch needs, with the buffers (and no children) of its type, and its
// table of buffers within reach.
Result<void> check_column_shape(const ArrowArray& array, const ArrowArray* child,
                                const ColumnSchema& column, Reach& reach) {
  const std::string subject = "column " + quoted(column.name);
  auto invalid = [&](const std::string& why) {
    return tl::make_unexpected(value_fault("invalid Arrow array: " + subject + " " + why));
  };
  if (child == nullptr) return invalid("is missing");
  if (!valid_extent(child->offset, child->length) ||
      child->length < array.offset + array.length) {
    return invalid("is shorter than the batch");
  }
  if (column.typed) {
    // Validity and values; the null type has no buffer at all.
    const int64_t want = column.typed->kind == TypedKind::Null ? 0 : 2;
    if (child->n_children != 0 || child->n_buffers != want ||
        (want > 0 && child->buffers == nullptr)) {
      return invalid("does not have the buffers of its type");
    }
    if (const Gap gap = reach.check(child->buffers, static_cast<uint64_t>(want), sizeof(void*));
        gap != Gap::kNone) {
      return tl::make_unexpected(value_fault(
          "invalid Arrow array: " + reach.refusal(gap, subject, std::to_string(want) + " buffers")));
    }
    return {};
  }
  const bool view = layout_of(column.type) == Layout::Views;
  if (child->buffers == nullptr || child->n_children != 0 ||
      (view ? child->n_buffers < 3 : child->n_buffers != 3)) {
    return invalid("does not have the buffers of its type");
  }
  // A view names its data buffer by an int32 index.
  if (view && child->n_buffers - 3 > std::numeric_limits<int32_t>::max()) {
    return invalid("claims " + std::to_string(child->n_buffers - 3) +
                   " data buffers, more than a view can index");
  }
  if (const Gap gap = reach.check(child->buffers, static_cast<uint64_t>(child->n_buffers),
                                  sizeof(void*));
      gap != Gap::kNone) {
    return tl::make_unexpected(value_fault(
        "invalid Arrow array: " +
        reach.refusal(gap, subject, std::to_string(child->n_buffers) + " buffers")));
  }
  return {};
}

// The buffers that hold a column's cells, checked by its layout, and the
// view of the cells through them: the one place where the import tells
// the layouts apart.
Result<void> check_cells(const ArrowArray& child, ColumnCells& cells, int64_t rows,
                         const std::string& column, Reach& reach) {
  const Layout layout = layout_of(cells.type);
  if (layout == Layout::Views) return check_views(child, cells, rows, column, reach);
  if (rows == 0) return {};
  cells.offsets = child.buffers[1];
  cells.data = static_cast<const uint8_t*>(child.buffers[2]);
  const auto check =
      layout == Layout::Offsets64 ? &check_offsets<int64_t> : &check_offsets<int32_t>;
  VLX_TRY(check(cells.offsets, cells.data, cells.first, rows, column, reach));
  // An empty stretch may come without a data buffer; its cells are empty
  // and never read through the pointer.
  if (cells.data == nullptr) cells.data = kEmpty;
  return {};
}

// The values buffer of a typed column, within reach for the batch's rows,
// and every time of day within one day.
Result<void> check_typed(const ArrowArray& child, ColumnCells& cells, int64_t rows,
                         const TypedType& type, int64_t row_base, const std::string& subject,
                         Reach& reach) {
  const auto* values = static_cast<const uint8_t*>(child.buffers[1]);
  cells.typed = TypedCells{type, cells.first, cells.validity, values};
  if (rows == 0) return {};
  if (values == nullptr) {
    return tl::make_unexpected(
        value_fault("invalid Arrow array: " + subject + " has no values buffer"));
  }
  const size_t width = value_bytes(type);
  Gap gap;
  std::string claim;
  if (width == 0) {  // bits
    const auto bytes = static_cast<uint64_t>(((cells.first + rows - 1) >> 3) - (cells.first >> 3) + 1);
    gap = reach.check(values + (cells.first >> 3), bytes);
    claim = bytes_of(bytes, "values");
  } else {
    gap = reach.check(values + static_cast<uint64_t>(cells.first) * width,
                      static_cast<uint64_t>(rows), width);
    claim = std::to_string(rows) + " values of " + std::to_string(width) + " bytes";
  }
  if (gap != Gap::kNone) {
    return tl::make_unexpected(
        value_fault("invalid Arrow array: " + reach.refusal(gap, subject, claim)));
  }
  if (type.kind == TypedKind::Time32 || type.kind == TypedKind::Time64) {
    char text[kMaxTypedText];
    for (int64_t r = 0; r < rows; ++r) {
      if (cells.is_null(r) || cells.typed->text(r, text)) continue;
      return tl::make_unexpected(value_fault(
          subject + " holds a time of day outside one day at row " + std::to_string(row_base + r) +
          ": a " + typed_name(type) + " cell counts from midnight to less than a day"));
    }
  }
  return {};
}

// The first row of a text column's cells that is not UTF-8 and not null.
std::optional<int64_t> first_bad_cell(const ColumnCells& cells, int64_t rows) {
  auto bad = first_bad_text(cells, rows);
  if (!bad || !cells.is_null(*bad)) return bad;
  // A null cell's bytes are no text: the rest one by one.
  for (int64_t r = *bad + 1; r < rows; ++r) {
    if (cells.is_null(r)) continue;
    const auto cell = cells.cell(r);
    if (!valid_utf8(cell.data(), cell.size())) return r;
  }
  return std::nullopt;
}

// Column `c` of a checked batch struct: its shape, where its nulls are and
// its cells' buffers. A text column's cells are checked as UTF-8 apart
// (first_bad_cell), in stretches of rows.
Result<ColumnCells> check_column(const ArrowArray& array, size_t c, const ColumnSchema& column,
                                 int64_t row_base, Reach& reach) {
  const ArrowArray* child = array.children[c];
  VLX_TRY(check_column_shape(array, child, column, reach));
  const int64_t rows = array.length;
  const std::string subject = "column " + quoted(column.name);
  ColumnCells cells;
  cells.type = column.type;
  cells.first = child->offset + array.offset;
  if (column.typed && column.typed->kind == TypedKind::Null) {
    cells.typed = TypedCells{*column.typed, cells.first, nullptr, nullptr};
    return cells;
  }
  VLX_ASSIGN_OR_RETURN(const auto null_cell, find_null(*child, cells.first, rows, subject, reach));
  if (null_cell) cells.validity = static_cast<const uint8_t*>(child->buffers[0]);
  if (column.typed) {
    VLX_TRY(check_typed(*child, cells, rows, *column.typed, row_base, subject, reach));
    return cells;
  }
  VLX_TRY(check_cells(*child, cells, rows, column.name, reach));
  return cells;
}

// A text column's cells are checked as UTF-8 in stretches of at least this
// many rows, side by side.
constexpr int64_t kTextStretchRows = 16384;

// One stretch of a column's rows whose cells are checked as UTF-8, and the
// first of them that is not (relative to the batch).
struct TextStretch {
  size_t column = 0;
  int64_t from = 0, to = 0;
  std::optional<int64_t> bad;
};

}  // namespace

Result<BatchCells> check_batch(const ArrowArray& array, const std::vector<ColumnSchema>& columns,
                               int64_t row_base, const KnownBuffers& known,
                               const capsule::Runner& runner) {
  Reach reach(known);
  VLX_TRY(check_batch_struct(array, columns.size(), row_base, reach));
  const int64_t rows = array.length;
  // Columns side by side, each through a Reach of its own, then the cells
  // of the text columns as UTF-8 in stretches side by side. A column is
  // checked whatever the ones before it hold (every claim is checked
  // before a byte is read), and the first fault in column order, then in
  // row order, is the one reported: that of a check column after column.
  const size_t width = columns.size();
  std::vector<std::optional<Result<ColumnCells>>> checked(width);
  runner(width, [&](size_t c) {
    Reach mine(known);
    checked[c] = check_column(array, c, columns[c], row_base, mine);
  });
  std::vector<TextStretch> stretches;
  for (size_t c = 0; c < width; ++c) {
    if (!*checked[c]) break;
    if (rows == 0 || (*checked[c])->typed || !is_text((*checked[c])->type)) continue;
    const auto most = static_cast<int64_t>(std::max<size_t>(runner.width, 1) * 4);
    const int64_t count = std::clamp<int64_t>(rows / kTextStretchRows, 1, most);
    for (int64_t k = 0; k < count; ++k) {
      stretches.push_back(TextStretch{c, rows * k / count, rows * (k + 1) / count, std::nullopt});
    }
  }
  runner(stretches.size(), [&](size_t i) {
    TextStretch& stretch = stretches[i];
    ColumnCells part = **checked[stretch.column];
    part.first += stretch.from;
    if (auto bad = first_bad_cell(part, stretch.to - stretch.from)) {
      stretch.bad = stretch.from + *bad;
    }
  });
  BatchCells batch;
  batch.rows = rows;
  batch.columns.reserve(width);
  size_t next = 0;
  for (size_t c = 0; c < width; ++c) {
    if (!*checked[c]) return tl::make_unexpected(std::move(checked[c]->error()));
    for (; next < stretches.size() && stretches[next].column == c; ++next) {
      if (!stretches[next].bad) continue;
      return tl::make_unexpected(
          value_fault("column " + quoted(columns[c].name) + " holds text that is not UTF-8 at row " +
                      std::to_string(row_base + *stretches[next].bad) +
                      ": a string cell must be UTF-8; cast the column to binary to seal "
                      "other bytes"));
    }
    batch.columns.push_back(std::move(**checked[c]));
  }
  return batch;
}

// ---------------------------------------------------------------- export

ColumnBuilder::ColumnBuilder(CellType type, int64_t rows, uint64_t total)
    : type_(type), rows_(rows) {
  const bool fits32 = total <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (type_ == CellType::String && !fits32) type_ = CellType::LargeString;
  if (type_ == CellType::Binary && !fits32) type_ = CellType::LargeBinary;
  const Layout layout = layout_of(type_);
  if (layout == Layout::Views) {
    views_.resize(static_cast<size_t>(rows) * kViewSize);
    // What the cells hold bounds what their data buffers take.
    unplaced_ = total;
    return;
  }
  const size_t width = layout == Layout::Offsets64 ? 8 : 4;
  offsets_.resize(static_cast<size_t>(rows + 1) * width);
  std::memset(offsets_.data(), 0, width);
  data_.resize(total);
}

void ColumnBuilder::add(std::span<const uint8_t> cell) {
  const size_t i = static_cast<size_t>(next_++);
  if (fills_by_row()) {
    put(static_cast<int64_t>(i), end_, cell);
    end_ += cell.size();
    return;
  }
  uint8_t* v = views_.data() + i * kViewSize;
  const auto length = static_cast<int32_t>(cell.size());
  std::memcpy(v, &length, 4);
  if (cell.size() <= static_cast<size_t>(kInlineView)) {
    std::memset(v + 4, 0, kViewSize - 4);
    if (!cell.empty()) std::memcpy(v + 4, cell.data(), cell.size());
    return;
  }
  // Data buffers of at most 2 GiB - 1, so that every offset fits int32.
  constexpr size_t kBufferLimit = std::numeric_limits<int32_t>::max();
  if (view_data_.empty() || view_data_.back().size() + cell.size() > kBufferLimit) {
    view_data_.emplace_back();
    view_data_.back().reserve(static_cast<size_t>(std::min<uint64_t>(kBufferLimit, unplaced_)));
  }
  unplaced_ -= std::min<uint64_t>(unplaced_, cell.size());
  auto& buffer = view_data_.back();
  const auto index = static_cast<int32_t>(view_data_.size() - 1);
  const auto offset = static_cast<int32_t>(buffer.size());
  std::memcpy(v + 4, cell.data(), 4);
  std::memcpy(v + 8, &index, 4);
  std::memcpy(v + 12, &offset, 4);
  buffer.insert(buffer.end(), cell.begin(), cell.end());
}

void ColumnBuilder::finish(const std::string& name, OwnedArray& array, OwnedSchema& schema) {
  std::vector<Buffer> storage;
  int64_t null_count = 0;
  if (!nulls_.empty()) {
    // A row's bit is set where it is not null.
    Buffer bitmap = pack_flags(nulls_, true, &null_count);
    if (null_count > 0) storage.push_back(std::move(bitmap));
  }
  if (type_ == CellType::StringView || type_ == CellType::BinaryView) {
    std::vector<int64_t> sizes;
    storage.push_back(std::move(views_));
    for (auto& buffer : view_data_) {
      sizes.push_back(static_cast<int64_t>(buffer.size()));
      storage.push_back(std::move(buffer));
    }
    storage.push_back(bytes_of(sizes));
  } else {
    storage.push_back(std::move(offsets_));
    storage.push_back(std::move(data_));
  }
  fill_array(array, rows_, std::move(storage), true, {}, null_count);
  fill_schema(schema, type_format(type_), name, {});
}

void finish_typed(const std::string& name, TypedBuilder& builder, OwnedArray& array,
                  OwnedSchema& schema) {
  int64_t null_count = 0;
  std::vector<Buffer> storage = builder.take_buffers(null_count);
  const bool null_type = builder.type().kind == TypedKind::Null;
  // An empty bitmap stands for no null.
  if (!null_type && null_count == 0) storage.erase(storage.begin());
  fill_array(array, builder.rows(), std::move(storage), !null_type, {}, null_count);
  fill_schema(schema, typed_format(builder.type()), name, {});
}

void finish_list(const std::string& name, std::vector<int32_t> offsets, OwnedArray items,
                 OwnedSchema item_schema, OwnedArray& array, OwnedSchema& schema) {
  const auto rows = static_cast<int64_t>(offsets.size()) - 1;
  std::vector<Buffer> storage;
  storage.push_back(bytes_of(offsets));
  std::vector<OwnedArray> children;
  children.push_back(std::move(items));
  fill_array(array, rows, std::move(storage), true, std::move(children));
  std::vector<OwnedSchema> child_schemas;
  child_schemas.push_back(std::move(item_schema));
  fill_schema(schema, "+l", name, std::move(child_schemas));
}

void finish_struct(const std::string& name, int64_t rows, std::vector<OwnedArray> children,
                   std::vector<OwnedSchema> child_schemas, OwnedArray& array, OwnedSchema& schema) {
  fill_array(array, rows, {}, true, std::move(children));
  fill_schema(schema, "+s", name, std::move(child_schemas));
}

void finish_int32(const std::string& name, std::vector<int32_t> values, OwnedArray& array,
                  OwnedSchema& schema) {
  const auto rows = static_cast<int64_t>(values.size());
  std::vector<Buffer> storage;
  storage.push_back(bytes_of(values));
  fill_array(array, rows, std::move(storage), true, {});
  fill_schema(schema, "i", name, {});
}

void finish_uint64(const std::string& name, std::vector<uint64_t> values, OwnedArray& array,
                   OwnedSchema& schema) {
  const auto rows = static_cast<int64_t>(values.size());
  std::vector<Buffer> storage;
  storage.push_back(bytes_of(values));
  fill_array(array, rows, std::move(storage), true, {});
  fill_schema(schema, "L", name, {});
}

namespace {

// The bytes of a String or Binary array built here (offset 0, offsets from
// 0): its last offset.
uint64_t offsets32_bytes(const ArrowArray& array) {
  int32_t end = 0;
  std::memcpy(&end, static_cast<const uint8_t*>(array.buffers[1]) + array.length * 4, 4);
  return static_cast<uint64_t>(end);
}

// A String or Binary array built here, and its schema, in the large form.
void widen_offsets(ArrowArray& array, ArrowSchema& schema) {
  auto* node = static_cast<ArrayNode*>(array.private_data);
  // The buffers are [validity,] offsets, data; storage holds those present.
  const size_t k = node->storage.size() - 2;
  const Buffer& narrow = node->storage[k];
  const auto n = static_cast<size_t>(array.length) + 1;
  Buffer wide(n * 8);
  for (size_t i = 0; i < n; ++i) {
    int32_t v = 0;
    std::memcpy(&v, narrow.data() + i * 4, 4);
    const auto w = static_cast<int64_t>(v);
    std::memcpy(wide.data() + i * 8, &w, 8);
  }
  node->storage[k] = std::move(wide);
  node->buffers[node->buffers.size() - 2] = node->storage[k].data();
  auto* schema_node = static_cast<SchemaNode*>(schema.private_data);
  schema_node->format[0] = schema_node->format[0] == 'u' ? 'U' : 'Z';  // "u" or "z"
  schema.format = schema_node->format.c_str();
}

}  // namespace

void unify_batches(std::vector<OwnedArray>& batches, std::vector<OwnedSchema>& schemas,
                   OwnedSchema& schema, uint64_t limit) {
  if (schemas.empty()) return;
  const int64_t width = (*schemas.front()).n_children;
  for (int64_t c = 0; c < width; ++c) {
    const auto format = [&](size_t b) -> std::string_view {
      return (*schemas[b]).children[c]->format;
    };
    const std::string_view first = format(0);
    const bool strings = first == "u" || first == "U";
    if (!strings && first != "z" && first != "Z") continue;
    bool large = false;
    uint64_t bytes = 0;
    for (size_t b = 0; b < batches.size(); ++b) {
      const std::string_view f = format(b);
      if (f == "U" || f == "Z") {
        large = true;
      } else {
        bytes += offsets32_bytes(*(*batches[b]).children[c]);
      }
    }
    if (!large && bytes <= limit) continue;
    for (size_t b = 0; b < batches.size(); ++b) {
      const std::string_view f = format(b);
      if (f == "u" || f == "z") {
        widen_offsets(*batches[b].get()->children[c], *schemas[b].get()->children[c]);
      }
    }
  }
  schema = std::move(schemas.front());
  schemas.clear();
}

void make_stream(OwnedSchema schema, std::vector<OwnedArray> batches, OwnedStream& stream) {
  auto state = std::make_unique<StreamState>();
  state->schema = std::move(schema);
  state->batches = std::move(batches);
  stream.reset();
  ArrowArrayStream& s = *stream.get();
  s.get_schema = &stream_get_schema;
  s.get_next = &stream_get_next;
  s.get_last_error = &stream_last_error;
  s.private_data = state.release();
  s.release = &stream_release;
}

}  // namespace virelantix::binding::arrow
