// libFuzzer target: decrypted capsule bodies from hostile bytes. Anyone who
// holds a capsule's data key (every writer of the domain) can seal any body,
// so the body decoder reads outside bytes just as the bundle reader does.
//
// The input is a control byte and one row of cells (the seeds are rows in
// the form the writer gives). The row is placed among good rows in a body
// large enough to be decoded in regions side by side (the control byte's
// high six bits choose the place; its low two make the rows list declare
// one row more or fewer than it holds), then:
//   - the body is decoded in one pass, and in regions by runners of two
//     widths that run the regions in order and in reverse: both must give
//     the one-pass body, tag order, views and failure text;
//   - a body that decodes is sealed and unsealed in place on a runner (its
//     cells decoded in regions, then packed): the one-pass body again;
//   - that body, built into a capsule, has every span tag clamped to its
//     cell;
//   - the input itself is also decoded as a whole body, viewing its buffer
//     and copying out of it: the same body.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capsule/capsule.h"
#include "capsule/test_util.h"

namespace {

using namespace virelantix::capsule;  // NOLINT(google-build-using-namespace)
using testing::encode;
using testing::in_turn_runner;

// The body with its table's tag order, or the failure text.
std::string outcome(const CborResult<void>& read, const CapsuleBody& body) {
  if (!read) return "error: " + read.error().to_string();
  const Bytes bytes = encode(body);
  std::string out(bytes.begin(), bytes.end());
  for (uint32_t id = 0; id < body.cells.tags().size(); ++id) {
    const auto e = body.cells.tags().encoded(id);
    out += "|" + std::string(e.begin(), e.end());
  }
  return out;
}

// Where each cell lies: a view's offset, or "#" for a copy.
std::string views(const CborResult<void>& read, const CapsuleBody& body) {
  std::string out;
  if (!read) return out;
  for (size_t c = 0; c < body.cells.cells(); ++c) {
    const auto at = body.cells.shared_offset(c);
    out += at ? "@" + std::to_string(*at) : "#";
  }
  return out;
}

std::string decoded(const std::shared_ptr<const Bytes>& bytes, const Runner& runner) {
  CborReader r(bytes);
  CapsuleBody body;
  const auto read = read_record(r, body, runner);
  return outcome(read, body) + views(read, body);
}

CapsuleTag tag(std::string name, std::string value) {
  return CapsuleTag{std::move(name), TagType::String, std::move(value), "s", {1, 0, 0}};
}

// A body's stored form around its rows list, and good rows: kKinds kinds
// of the same shape and distinct tags, each first met a little further into
// the body (so that regions decoded in another order meet tags in another
// order).
constexpr size_t kKinds = 64;

struct Frame {
  Bytes head;  // the body's head, its capsule tags and columns
  Bytes tail;  // the hooks list
  std::vector<Bytes> rows;
};

const Frame& frame() {
  static const Frame f = [] {
    CapsuleBody body;
    body.capsule_tags = {tag("capsule", "c")};
    body.columns = {{"a", {}, false}, {"b", {tag("col", "b")}, false}, {"c", {}, true}};
    const Bytes empty = encode(body);  // ... 80 (no rows) 80 (no hooks)
    Frame out;
    out.head.assign(empty.begin(), empty.end() - 2);
    out.tail = {0x80};
    for (size_t kind = 0; kind < kKinds; ++kind) {
      body.cells = CellTable();
      body.cells.begin_row();
      // Small cells under a few span tags each: most of the body lies
      // outside the cells, so an opened body is packed.
      for (int c = 0; c < 3; ++c) {
        body.cells.add_cell(Bytes(16 + 16 * c, static_cast<uint8_t>('a' + c)));
        for (int k = 0; k <= c; ++k) {
          body.cells.add_span(tag("n" + std::to_string(k), std::to_string(kind * 3 + c)), k, 9 + k);
        }
      }
      const Bytes one = encode(body);  // head, 81, the row, 80
      out.rows.emplace_back(one.begin() + static_cast<ptrdiff_t>(out.head.size()) + 1,
                            one.end() - 1);
    }
    return out;
  }();
  return f;
}

void put_count(Bytes& out, uint64_t n) {
  out.push_back(0x9B);
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
}

// Good rows with `row` at one place among them, in a body of about 1.25
// MiB; the rows list declares one row fewer or more than it holds for some
// control bytes.
Bytes large_body(uint8_t control, std::span<const uint8_t> row) {
  const Frame& f = frame();
  const size_t good = (kParallelBodyMin + kParallelBodyMin / 4) / f.rows.back().size();
  const size_t place = (control >> 2) * good / 63;
  const uint64_t declared = good + 1 + ((control & 3) == 1) - ((control & 3) == 2);
  Bytes out = f.head;
  put_count(out, declared);
  out.reserve(out.size() + (good + 1) * f.rows.back().size() + row.size() + f.tail.size());
  for (size_t i = 0; i <= good; ++i) {
    if (i == place) {
      out.insert(out.end(), row.begin(), row.end());
    } else {
      const Bytes& kind = f.rows[i * kKinds / (good + 1)];
      out.insert(out.end(), kind.begin(), kind.end());
    }
  }
  out.insert(out.end(), f.tail.begin(), f.tail.end());
  out.shrink_to_fit();  // a read past the end is a read past the allocation
  return out;
}

void check_large(uint8_t control, std::span<const uint8_t> row) {
  const auto bytes = std::make_shared<const Bytes>(large_body(control, row));
  CborReader r(bytes);
  CapsuleBody one_pass;
  const auto read = read_record(r, one_pass);
  const std::string want_body = outcome(read, one_pass);
  const std::string want = want_body + views(read, one_pass);
  for (const Runner& runner : {in_turn_runner(4), in_turn_runner(3, true)}) {
    if (decoded(bytes, runner) != want) __builtin_trap();
  }
  if (!read) return;
  // Sealed and unsealed in place, in regions, the opened cells packed when
  // enough of the body lies outside them: the body that one pass reads.
  static const Bytes key(32, 0x42);
  SealedCapsule sealed;
  sealed.ciphertext = encrypt_aes_gcm_256(key, Nonce{}, *bytes).value();
  auto opened = sealed.unseal_in_place(key, "t", false, in_turn_runner(4, true));
  if (!opened || outcome({}, opened->body) != want_body) __builtin_trap();
  // Built again into a capsule, which clamps the span tags: each lies
  // within its cell.
  const Capsule rebuilt = Capsule::create({}, 0, "dm-", "ca-", std::move(one_pass.columns),
                                          std::move(one_pass.cells), std::move(one_pass.hooks));
  const CellTable& cells = rebuilt.body.cells;
  for (size_t c = 0; c < cells.cells(); ++c) {
    const uint64_t len = cells.data(c).size();
    for (const CellSpan& span : cells.spans(c)) {
      const uint64_t start = span.start, end = span.end;
      const bool inside =
          len == 0 ? start == 0 && end == 0 : start < len && start <= end && end <= len;
      if (!inside) __builtin_trap();
    }
  }
}

// The input as a whole body, read viewing its buffer and copying out of it.
void check_whole(std::span<const uint8_t> input) {
  const auto shared = std::make_shared<const Bytes>(input.begin(), input.end());
  CborReader viewing(shared);
  CapsuleBody viewed;
  const auto read_viewed = read_record(viewing, viewed);
  CborReader copying(input);
  CapsuleBody copied;
  const auto read_copied = read_record(copying, copied);
  if (outcome(read_viewed, viewed) != outcome(read_copied, copied)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  check_whole({data, size});
  check_large(data[0], {data + 1, size - 1});
  return 0;
}
