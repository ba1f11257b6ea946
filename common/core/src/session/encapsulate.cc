// The write road: Session::encapsulate_to_bytes / encapsulate_to_local_file
// -> Session::bundle -> one capsule per run (or one for all rows) -> create
// answer, hooks, seal, seal report.

#include "session/encapsulate.h"

#include <algorithm>

#include "base/base64.h"
#include "base/try.h"
#include "base/utf8.h"
#include "capsule/bundle.h"
#include "capsule/common.h"
#include "session/data_key.h"
#include "session/extras.h"
#include "session/hooks.h"
#include "session/interrupt.h"
#include "session/pool.h"
#include "session/progress.h"
#include "session/seal_cache.h"
#include "session/session.h"
#include "session/tagging.h"
#include "session/write_cache.h"

namespace virelantix::session {
namespace {

// One capsule of a per-row write: consecutive rows whose cell in the
// subdomain column holds the same bytes, the peer domain's nickname.
struct Run {
  std::string nickname;
  Cells cells;
};

// Splits the rows into runs, checking all that the per-row write needs of
// them before anything is sent: the column exists, every row has its cell,
// every nickname is UTF-8. The first fault in row order is reported. Rows
// are never regrouped: a nickname that comes back after another starts a
// new run.
SessionResult<std::vector<Run>> split_runs(const Columns& columns, const Cells& cells,
                                           const std::string& subdomain_from) {
  size_t column = 0;
  while (column < columns.size() && columns[column].name != subdomain_from) ++column;
  if (column == columns.size()) {
    return tl::unexpected(SessionError::capsule("column " + subdomain_from + " does not exist"));
  }
  auto check = [](std::string_view nickname, std::string_view malformed) -> SessionResult<void> {
    if (base::utf8::is_valid(nickname)) return {};
    return tl::unexpected(SessionError::capsule(std::string(malformed)));
  };
  auto as_text = [](std::span<const uint8_t> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  // First rows of the runs, then the end.
  std::vector<size_t> starts;
  std::string_view current;
  for (size_t r = 0; r < cells.rows(); ++r) {
    if (cells.row_width(r) <= column) {
      return tl::unexpected(
          SessionError::capsule("malformed row: row appears to be missing the subdomain column"));
    }
    const std::string_view key = as_text(cells.data(cells.row_begin(r) + column));
    if (starts.empty() || key != current) {
      if (!starts.empty()) {
        VLX_TRY(check(current, "malformed nickname: could not convert nickname to UTF-8."));
      }
      starts.push_back(r);
      current = key;
    }
  }
  if (!starts.empty()) {
    VLX_TRY(check(current, "malformed nickname in tail: could not convert nickname to UTF-8."));
  }
  std::vector<Run> runs(starts.size());
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : cells.rows();
    runs[k].nickname = std::string(as_text(cells.data(cells.row_begin(starts[k]) + column)));
    runs[k].cells.append_rows(cells, starts[k], end);
  }
  return runs;
}

}  // namespace

std::string generate_subdomain_context(const std::string& domain_id,
                                       const std::string& write_context) {
  if (write_context.find("::") != std::string::npos) return write_context;
  return domain_id + "::" + write_context;
}

SessionResult<void> check_span_bounds(const Cells& cells, const capsule::Runner& runner) {
  // The first span tag out of bounds in rows [first, end): its row, its
  // cell's column and length, and the span tag.
  struct Fault {
    size_t row, column;
    uint64_t length;
    capsule::CellSpan span;
  };
  const auto first_fault = [&](size_t first, size_t end) -> std::optional<Fault> {
    for (size_t r = first; r < end; ++r) {
      for (size_t i = cells.row_begin(r); i < cells.row_end(r); ++i) {
        const uint64_t length = cells.data(i).size();
        for (const auto& span : cells.spans(i)) {
          if (span.start > span.end || span.end > length) {
            return Fault{r, i - cells.row_begin(r), length, span};
          }
        }
      }
    }
    return std::nullopt;
  };
  constexpr size_t kSliceCellsMin = 64 * 1024;
  const size_t rows = cells.rows();
  const size_t slices = cells.cells() >= kSliceCellsMin ? std::min(rows, runner.width * 4) : 1;
  std::vector<std::optional<Fault>> faults(slices);
  runner(slices,
         [&](size_t k) { faults[k] = first_fault(rows * k / slices, rows * (k + 1) / slices); });
  for (const auto& fault : faults) {
    if (!fault) continue;
    return tl::unexpected(SessionError::capsule(
        "span tag out of bounds (row " + std::to_string(fault->row) + ", column " +
        std::to_string(fault->column) + "): start " + std::to_string(fault->span.start) + ", end " +
        std::to_string(fault->span.end) + ", cell length " + std::to_string(fault->length)));
  }
  return {};
}

SessionResult<CreatedCapsule> create_capsule(const WriteRoad& road, const std::string& nickname,
                                             const ServiceTags& capsule_tags) {
  VLX_ASSIGN_OR_RETURN(std::string peer,
                       get_subdomain(road.session_domain_id, road.access, nickname,
                                     road.config.create_subdomains.value_or(false),
                                     road.subdomain_cache, road.secrets));
  VLX_ASSIGN_OR_RETURN(auto created, road.write_cache.create_capsule(
                                         road.access, peer,
                                         generate_subdomain_context(road.session_domain_id,
                                                                    road.config.write_context_name),
                                         capsule_tags));
  return CreatedCapsule{std::move(created.first), created.second, std::move(peer)};
}

namespace {

// A capsule of a write between its hooks and its encryption: everything the
// cipher and the seal report need.
struct PreparedSeal {
  CreatedCapsule created;
  ServiceTags capsule_tags;
  uint64_t row_count = 0;
  capsule::Capsule capsule;
  capsule::AEADCiphertext key;
  uint64_t room = 0;
  // The seal report's span tags, counted before the capsule's rows are
  // consumed by its encryption.
  models::TagSummary span_tags;
};

// Span tags from this many on are counted in slices on the pool.
constexpr size_t kCountSliceMin = size_t{1} << 16;

// The span tags of a capsule about to be sealed, counted by id as the
// caller gave them (ranges do not count, so clamping changed nothing).
models::TagSummary summarize_span_tags(const Cells& cells, const capsule::Runner& runner) {
  // Counted in slices side by side and merged in order: the same counts and
  // order of first occurrence as one pass. Each slice counts into an array
  // as long as the table's tags: with tags about as many as spans, one pass.
  const auto spans = cells.all_spans();
  const size_t wide = runner.width * 4;
  const size_t slices =
      spans.size() >= kCountSliceMin && cells.tags().size() * wide <= spans.size() ? wide : 1;
  std::vector<TagCounts> parts(slices);
  runner(slices, [&](size_t k) {
    for (size_t i = spans.size() * k / slices; i < spans.size() * (k + 1) / slices; ++i) {
      parts[k].add(spans[i].tag);
    }
  });
  TagCounts counts = std::move(parts[0]);
  for (size_t k = 1; k < slices; ++k) counts.merge(parts[k]);
  return tag_summary(counts,
                     [&](uint32_t id) -> const capsule::CapsuleTag& { return cells.tags()[id]; });
}

// The span tags of a source, counted by the source as it was given.
models::TagSummary summarize_span_tags(const capsule::RowSource& source) {
  TagCounts counts;
  for (const auto& [id, n] : source.span_tag_counts()) counts.add(id, static_cast<int64_t>(n));
  return tag_summary(
      counts, [&](uint32_t id) -> const capsule::CapsuleTag& { return source.tags()[id]; });
}

// The hooks and the capsule of `seal`, up to its encryption. The rows are
// `cells`, or `source` when it is set: the hooks, which work on a table, get
// one made of it; without hooks the capsule is sealed from the source.
SessionResult<PreparedSeal> prepare_seal(const WriteRoad& road, CreatedCapsule created,
                                         Columns columns, Cells cells, ServiceTags capsule_tags,
                                         const capsule::CapsuleBundle* into,
                                         std::shared_ptr<const capsule::RowSource> source = {}) {
  const std::string& domain_id = created.domain_id;
  const std::string& write_context = road.config.write_context_name;
  models::CapsuleCreateResponse& response = created.response;
  SecretRegistry* secrets = road.secrets;
  const uint64_t row_count = source ? source->rows() : cells.rows();
  if (secrets != nullptr) secrets->add_text(response.data_key);
  if (source && !response.write_context_configuration.required_hooks.empty()) {
    cells = capsule::table_of(*source);
    source.reset();
  }

  VLX_ASSIGN_OR_RETURN(std::vector<capsule::HookInfo> hooks,
                       process_hooks(domain_id, write_context, road.access,
                                     std::move(response.write_context_configuration.required_hooks),
                                     columns, cells, DataTagger{secrets}, capsule_tags));

  // The hooks' answers are in; sealing is the bulk of the work.
  VLX_TRY(check_interrupt());

  if (response.key_encryption_key_id < 0) {
    return tl::unexpected(SessionError::api("Invalid KEK ID received: " +
                                            std::to_string(response.key_encryption_key_id)));
  }
  std::vector<uint8_t> encrypted_dek;
  base::Base64DecodeError b64_error;
  if (!base::base64_decode(response.encrypted_data_key, encrypted_dek, b64_error)) {
    return tl::unexpected(SessionError::base64("decrypting encrypted DEK: " + b64_error.message));
  }
  const capsule::Runner runner = pool_runner(road.threads);
  capsule::Capsule capsule =
      source ? capsule::Capsule::create(std::move(encrypted_dek),
                                        static_cast<uint64_t>(response.key_encryption_key_id),
                                        domain_id, response.id, std::move(columns), source,
                                        std::move(hooks))
             : capsule::Capsule::create(
                   std::move(encrypted_dek), static_cast<uint64_t>(response.key_encryption_key_id),
                   domain_id, response.id, std::move(columns), std::move(cells), std::move(hooks),
                   runner);

  VLX_ASSIGN_OR_RETURN(capsule::AEADCiphertext key, decode_data_key(response.data_key, secrets));
  uint64_t room = 0;
  // A compressed capsule's length is known only once it is sealed.
  if (into != nullptr && road.config.compression == capsule::Compression::None) {
    // The rows are sized once: the seal takes these sizes.
    auto before = into->room_before_next(capsule.header, capsule.size_for_seal(runner));
    if (!before) {
      return tl::unexpected(
          SessionError::capsule(SessionError::Cause::Bundle,
                                "Failed to encode bundle: " + before.error().to_string()));
    }
    room = *before;
  }
  models::TagSummary span_tags = source ? summarize_span_tags(*source)
                                        : summarize_span_tags(capsule.body.cells, runner);
  return PreparedSeal{std::move(created),  std::move(capsule_tags), row_count,
                      std::move(capsule),  std::move(key),          room,
                      std::move(span_tags)};
}

// The encryption of a prepared capsule: the bulk of the work, which may run
// on a worker and spreads a large body over `threads` of the pool. The
// capsule's rows are consumed (their memory handed back as they are
// sealed): the table was handed over to the write, and nothing after this
// reads it.
SessionResult<capsule::SealedCapsule> encrypt(PreparedSeal& prepared, size_t threads,
                                              capsule::Compression compression,
                                              std::span<uint8_t> into = {}) {
  auto sealed =
      prepared.capsule.seal_consuming(prepared.key.ciphertext, prepared.created.nonce,
                                      prepared.room, pool_runner(threads), compression, into);
  if (!sealed) {
    return tl::unexpected(
        SessionError::capsule("Failed to seal capsule: " + sealed.error().to_string()));
  }
  return std::move(*sealed);
}

// The seal report of an encrypted capsule, through the seal cache.
SessionResult<capsule::SealedCapsule> report_seal(const WriteRoad& road, PreparedSeal prepared,
                                                  capsule::SealedCapsule sealed) {
  const models::CapsuleCreateResponse& response = prepared.created.response;
  models::CapsuleSealRequest report;
  report.capsule_tags = std::move(prepared.capsule_tags);
  report.span_tags = std::move(prepared.span_tags);
  report.size = static_cast<int64_t>(sealed.len());
  report.create_token = response.create_token;
  VLX_TRY(check_interrupt());
  VLX_TRY(road.seal_cache.seal(road.access, prepared.created.domain_id, response.id,
                               response.create_token, report, road.config.defer_seal));
  VLX_TRY(report_rows(prepared.row_count));
  return sealed;
}

}  // namespace

SessionResult<capsule::SealedCapsule> seal(const WriteRoad& road, CreatedCapsule created,
                                           Columns columns, Cells cells, ServiceTags capsule_tags,
                                           const capsule::CapsuleBundle* into) {
  VLX_ASSIGN_OR_RETURN(PreparedSeal prepared,
                       prepare_seal(road, std::move(created), std::move(columns), std::move(cells),
                                    std::move(capsule_tags), into));
  VLX_ASSIGN_OR_RETURN(capsule::SealedCapsule sealed,
                       encrypt(prepared, road.threads, road.config.compression));
  return report_seal(road, std::move(prepared), std::move(sealed));
}

// ---------------------------------------------------------------- Session

WriteRoad Session::write_road(const EncapsulateConfig& config) {
  return WriteRoad{domain_id_,       access(),       *write_cache_, *seal_cache_,
                   subdomain_cache_, secrets_.get(), config,        threads_};
}

SessionResult<capsule::SealedCapsule> Session::capsule_in(const WriteRoad& road,
                                                          const std::string& domain_id,
                                                          Columns columns, Cells cells,
                                                          ServiceTags capsule_tags,
                                                          const capsule::CapsuleBundle* into) {
  return scrubbed([&]() -> SessionResult<capsule::SealedCapsule> {
    VLX_TRY(check_interrupt());
    VLX_TRY(ensure_token());
    VLX_ASSIGN_OR_RETURN(
        auto created,
        road.write_cache.create_capsule(
            road.access, domain_id,
            generate_subdomain_context(domain_id, road.config.write_context_name), capsule_tags));
    return seal(road, CreatedCapsule{std::move(created.first), created.second, domain_id},
                std::move(columns), std::move(cells), std::move(capsule_tags), into);
  }());
}

SessionResult<capsule::SealedCapsule> Session::extras_capsule(const WriteRoad& road,
                                                              const std::string& domain_id) {
  auto [columns, cells] = extras_table(road.config.extra);
  // None of the caller's rows: its progress stays where it is.
  ProgressWindow none(0, 0, 1);
  return capsule_in(road, domain_id, std::move(columns), std::move(cells), {}, nullptr);
}

SessionResult<capsule::CapsuleBundle> Session::encapsulate(const WriteRoad& road,
                                                           const std::string& domain_id,
                                                           Columns columns, Cells cells,
                                                           ServiceTags capsule_tags) {
  auto bundle = capsule::CapsuleBundle::create(domain_id_);
  VLX_ASSIGN_OR_RETURN(capsule::SealedCapsule extras, extras_capsule(road, domain_id));
  bundle.add_capsule(std::move(extras));
  // The data capsule, the bundle's last, is sealed into the buffer that
  // becomes the bundle's bytes.
  VLX_ASSIGN_OR_RETURN(capsule::SealedCapsule data,
                       capsule_in(road, domain_id, std::move(columns), std::move(cells),
                                  std::move(capsule_tags), &bundle));
  bundle.add_capsule(std::move(data));
  return bundle;
}

SessionResult<capsule::CapsuleBundle> Session::bundle(Columns columns, Cells cells,
                                                      ServiceTags capsule_tags,
                                                      const EncapsulateConfig& config) {
  // Progress in the caller's rows: each capsule's own rows as its hooks
  // and its seal are done; all of them, once every capsule is sealed.
  const uint64_t total = cells.rows();
  ProgressWindow all(0, total, total);
  auto made = scrubbed([&]() -> SessionResult<capsule::CapsuleBundle> {
    // The caller's input is checked whole before the first service call:
    // a write that cannot succeed creates and reports nothing.
    VLX_TRY(check_span_bounds(cells, runner()));
    if (auto fault = capsule::domain_id_fault(domain_id_)) {
      return tl::unexpected(SessionError::capsule("invalid domain id: " + *fault));
    }
    std::vector<Run> runs;
    if (!config.subdomain && config.subdomain_from) {
      VLX_ASSIGN_OR_RETURN(runs, split_runs(columns, cells, *config.subdomain_from));
      cells = Cells();  // the runs hold the rows now
    }
    VLX_TRY(ensure_token());

    if (config.subdomain) {
      VLX_ASSIGN_OR_RETURN(std::string peer, get_subdomain(domain_id_, access(), *config.subdomain,
                                                           config.create_subdomains.value_or(false),
                                                           subdomain_cache_, secrets_.get()));
      EncapsulateConfig qualified = config;
      qualified.write_context_name =
          generate_subdomain_context(domain_id_, config.write_context_name);
      return encapsulate(write_road(qualified), peer, std::move(columns), std::move(cells),
                         std::move(capsule_tags));
    }
    const WriteRoad road = write_road(config);
    if (!config.subdomain_from) {
      return encapsulate(road, domain_id_, std::move(columns), std::move(cells),
                         std::move(capsule_tags));
    }

    // Per row: one capsule per run.
    auto out = capsule::CapsuleBundle::create(domain_id_);
    VLX_ASSIGN_OR_RETURN(capsule::SealedCapsule extras, extras_capsule(road, domain_id_));
    out.add_capsule(std::move(extras));
    uint64_t first = 0;
    for (auto& run : runs) {
      VLX_TRY(check_interrupt());
      // A write may outlast the token: each capsule starts under a valid one.
      VLX_TRY(ensure_token());
      const uint64_t n = run.cells.rows();
      ProgressWindow window(first, n, n);
      first += n;
      VLX_ASSIGN_OR_RETURN(CreatedCapsule created,
                           create_capsule(road, run.nickname, capsule_tags));
      VLX_ASSIGN_OR_RETURN(capsule::SealedCapsule sealed, seal(road, std::move(created), columns,
                                                               std::move(run.cells), capsule_tags));
      out.add_capsule(std::move(sealed));
    }
    return out;
  }());
  // The last report comes before the bundle is exported: a caller that
  // stops here leaves no file behind.
  if (made) VLX_TRY(report_rows(total));
  return made;
}

// One write fed in batches, once its first batch was checked and its domain
// found: the capsules of each batch are created, sealed and reported in
// order and given to the sink.
struct Session::BatchWrite {
  Session& session;
  const Columns& columns;
  const ServiceTags& capsule_tags;
  const SourceBatches& next_rows;
  const CapsuleSink& sink;
  const SealTarget& target;
  const bool per_row;
  const std::string domain_id;  // of every capsule but those of a per-row write
  const WriteRoad road;
  EncapsulateMetadata metadata;

  // A batch read, not yet sealed.
  struct Batch {
    Cells cells;
    std::shared_ptr<const capsule::RowSource> source;  // the rows instead of `cells`
    std::vector<Run> runs;  // of a per-row write
  };
  // A batch as the write seals it: a table's span tags checked; the runs of
  // a per-row write (`subdomain_from`) split from a table, made of the source
  // when the batch has one.
  static SessionResult<Batch> checked(Session& session, RowBatch rows, const Columns& columns,
                                       const std::optional<std::string>& subdomain_from) {
    Batch batch;
    if (rows.source && subdomain_from) {
      rows.cells = capsule::table_of(*rows.source);
      rows.source.reset();
    }
    if (!rows.source) VLX_TRY(check_span_bounds(rows.cells, session.runner()));
    if (subdomain_from) {
      VLX_ASSIGN_OR_RETURN(batch.runs, split_runs(columns, rows.cells, *subdomain_from));
    } else {
      batch.cells = std::move(rows.cells);
      batch.source = std::move(rows.source);
    }
    return batch;
  }

  // The batch after the one being sealed. With several threads the last
  // capsule of a batch is encrypted on a worker while the next batch is
  // read here; the service calls keep their order (the next capsule is
  // created after this one is reported), and a failure to read the next
  // batch ends the write after this capsule is reported and given to
  // `sink`, as on one thread.
  std::optional<SessionResult<std::optional<Batch>>> read_ahead;

  // Seals every batch after the first (`first`) as the first.
  SessionResult<EncapsulateMetadata> run(Batch first) {
    VLX_ASSIGN_OR_RETURN(capsule::SealedCapsule extras, session.extras_capsule(road, domain_id));
    VLX_TRY(emit(std::move(extras)));
    VLX_TRY(seal(std::move(first)));
    for (;;) {
      VLX_ASSIGN_OR_RETURN(auto next, read_ahead ? std::move(*read_ahead) : read_next());
      read_ahead.reset();
      if (!next) break;
      VLX_TRY(seal(std::move(*next)));
    }
    return std::move(metadata);
  }

  SessionResult<void> emit(capsule::SealedCapsule sealed) {
    std::string id = sealed.header.capsule_id;
    VLX_TRY(sink(std::move(sealed)));
    metadata.ids.push_back(std::move(id));
    return {};
  }

  SessionResult<std::optional<Batch>> read_next() {
    VLX_TRY(check_interrupt());
    VLX_ASSIGN_OR_RETURN(std::optional<RowBatch> next, next_rows());
    if (!next) return std::nullopt;
    return checked(session, std::move(*next), columns,
                   per_row ? road.config.subdomain_from : std::nullopt);
  }

  SessionResult<void> seal(Batch batch) {
    return per_row ? seal_runs(std::move(batch.runs))
                   : seal_cells(std::move(batch.cells), std::move(batch.source));
  }

  SessionResult<void> seal_runs(std::vector<Run> runs) {
    for (size_t k = 0; k < runs.size(); ++k) {
      Run& run = runs[k];
      VLX_TRY(check_interrupt());
      VLX_TRY(session.ensure_token());
      VLX_ASSIGN_OR_RETURN(CreatedCapsule created,
                           create_capsule(road, run.nickname, capsule_tags));
      VLX_TRY(seal_one(std::move(created), std::move(run.cells), k + 1 == runs.size()));
    }
    return {};
  }

  SessionResult<void> seal_cells(Cells cells, std::shared_ptr<const capsule::RowSource> source) {
    return session.scrubbed([&]() -> SessionResult<void> {
      VLX_TRY(check_interrupt());
      VLX_TRY(session.ensure_token());
      VLX_ASSIGN_OR_RETURN(
          auto created,
          road.write_cache.create_capsule(
              road.access, domain_id,
              generate_subdomain_context(domain_id, road.config.write_context_name), capsule_tags));
      return seal_one(CreatedCapsule{std::move(created.first), created.second, domain_id},
                      std::move(cells), true, std::move(source));
    }());
  }

  SessionResult<void> seal_one(CreatedCapsule created, Cells cells, bool last_of_batch,
                               std::shared_ptr<const capsule::RowSource> source = {}) {
    const size_t threads = session.threads_;
    VLX_ASSIGN_OR_RETURN(PreparedSeal prepared,
                         prepare_seal(road, std::move(created), columns, std::move(cells),
                                      capsule_tags, nullptr, std::move(source)));
    // A capsule sealed in stretches is sealed on this thread over the
    // whole pool instead: a buffer it must reserve (one not kept, or a kept
    // one that must grow) then comes from this thread's allocator arena,
    // not from the arena of whichever worker took the task (buffers freed
    // into many arenas stay resident), and every thread is busy with it
    // anyway.
    const bool wide = prepared.capsule.sealed_in_stretches(pool_runner(threads));
    const bool ahead = last_of_batch && threads > 1 && !wide;
    // The sink's memory for the ciphertext, when it has some; the rows are
    // sized once (the seal takes these sizes).
    std::span<uint8_t> into;
    if (target && road.config.compression == capsule::Compression::None) {
      into = target(prepared.capsule.header, prepared.capsule.size_for_seal(pool_runner(threads)));
    }
    std::optional<SessionResult<capsule::SealedCapsule>> sealed;
    {
      auto task =
          run_async([&] { sealed = encrypt(prepared, threads, road.config.compression, into); },
                    ahead ? threads : 1);
      if (ahead) read_ahead = read_next();
      task->wait();
    }
    if (!*sealed) return tl::unexpected(std::move(sealed->error()));
    VLX_ASSIGN_OR_RETURN(capsule::SealedCapsule reported,
                         report_seal(road, std::move(prepared), std::move(**sealed)));
    return emit(std::move(reported));
  }
};

SessionResult<EncapsulateMetadata> Session::encapsulate_batches(Columns columns,
                                                                ServiceTags capsule_tags,
                                                                const EncapsulateConfig& config,
                                                                const RowBatches& next_rows,
                                                                const CapsuleSink& sink) {
  return encapsulate_sources(
      std::move(columns), std::move(capsule_tags), config,
      [&]() -> SessionResult<std::optional<RowBatch>> {
        VLX_ASSIGN_OR_RETURN(std::optional<Cells> next, next_rows());
        if (!next) return std::nullopt;
        return RowBatch{std::move(*next), nullptr};
      },
      sink);
}

SessionResult<EncapsulateMetadata> Session::encapsulate_sources(
    Columns columns, ServiceTags capsule_tags, const EncapsulateConfig& config,
    const SourceBatches& next_rows, const CapsuleSink& sink, const SealTarget& target) {
  return scrubbed([&]() -> SessionResult<EncapsulateMetadata> {
    if (auto fault = capsule::domain_id_fault(domain_id_)) {
      return tl::unexpected(SessionError::capsule("invalid domain id: " + *fault));
    }
    VLX_ASSIGN_OR_RETURN(std::optional<RowBatch> first, next_rows());
    const bool per_row = !config.subdomain && config.subdomain_from;
    // The first batch, and for a per-row write its runs, are checked as
    // `bundle` checks the whole table, before the first service call.
    VLX_ASSIGN_OR_RETURN(
        BatchWrite::Batch batch,
        BatchWrite::checked(*this, first ? std::move(*first) : RowBatch{}, columns,
                            per_row ? config.subdomain_from : std::nullopt));
    VLX_TRY(ensure_token());

    // One domain for every capsule but those of a per-row write.
    std::string domain_id = domain_id_;
    EncapsulateConfig qualified = config;
    if (config.subdomain) {
      VLX_ASSIGN_OR_RETURN(domain_id, get_subdomain(domain_id_, access(), *config.subdomain,
                                                    config.create_subdomains.value_or(false),
                                                    subdomain_cache_, secrets_.get()));
      qualified.write_context_name =
          generate_subdomain_context(domain_id_, config.write_context_name);
    }
    BatchWrite write{*this,
                     columns,
                     capsule_tags,
                     next_rows,
                     sink,
                     target,
                     per_row,
                     std::move(domain_id),
                     write_road(qualified),
                     {},
                     {}};
    return write.run(std::move(batch));
  }());
}

SessionResult<std::pair<capsule::Bytes, EncapsulateMetadata>> Session::encapsulate_to_bytes(
    Columns columns, Cells cells, ServiceTags capsule_tags, EncapsulateConfig config) {
  VLX_ASSIGN_OR_RETURN(capsule::CapsuleBundle made, bundle(std::move(columns), std::move(cells),
                                                           std::move(capsule_tags), config));
  auto bytes = made.take_bytes();
  if (!bytes) {
    return scrubbed<std::pair<capsule::Bytes, EncapsulateMetadata>>(tl::unexpected(
        SessionError::capsule(SessionError::Cause::Bundle,
                              "Failed to encode bundle: " + bytes.error().to_string())));
  }
  return std::pair{std::move(*bytes), EncapsulateMetadata{std::move(made).capsule_ids()}};
}

SessionResult<std::pair<uint64_t, EncapsulateMetadata>> Session::encapsulate_to_local_file(
    Columns columns, Cells cells, ServiceTags capsule_tags, EncapsulateConfig config,
    const std::string& path) {
  // A file that cannot be written fails the write before anything is sent.
  if (auto target = capsule::CapsuleBundle::check_file_target(path); !target) {
    return scrubbed<std::pair<uint64_t, EncapsulateMetadata>>(tl::unexpected(
        SessionError::capsule(SessionError::Cause::Bundle,
                              "Failed to save bundle to file: " + target.error().to_string())));
  }
  VLX_ASSIGN_OR_RETURN(capsule::CapsuleBundle made, bundle(std::move(columns), std::move(cells),
                                                           std::move(capsule_tags), config));
  // The last chance to stop: once the file is being written it is written
  // whole (under a temporary name, renamed into place).
  VLX_TRY(check_interrupt(/*at_once=*/true));
  auto written = made.export_to_file(path);
  if (!written) {
    return scrubbed<std::pair<uint64_t, EncapsulateMetadata>>(tl::unexpected(
        SessionError::capsule(SessionError::Cause::Bundle,
                              "Failed to save bundle to file: " + written.error().to_string())));
  }
  return std::pair{*written, EncapsulateMetadata{std::move(made).capsule_ids()}};
}

}  // namespace virelantix::session
