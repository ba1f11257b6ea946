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
  Rows rows;
};

// Splits the rows into runs, checking all that the per-row write needs of
// them before anything is sent: the column exists, every row has its cell,
// every nickname is UTF-8. The first fault in row order is reported. Rows
// are never regrouped: a nickname that comes back after another starts a
// new run.
SessionResult<std::vector<Run>> split_runs(const Columns& columns, Rows rows,
                                           const std::string& subdomain_from) {
  size_t column = 0;
  while (column < columns.size() && columns[column].name != subdomain_from) ++column;
  if (column == columns.size()) {
    return tl::unexpected(SessionError::capsule("column " + subdomain_from + " does not exist"));
  }
  auto check = [](const Run& run, std::string_view malformed) -> SessionResult<void> {
    if (base::utf8::is_valid(run.nickname)) return {};
    return tl::unexpected(SessionError::capsule(std::string(malformed)));
  };
  std::vector<Run> runs;
  for (auto& row : rows) {
    if (row.size() <= column) {
      return tl::unexpected(
          SessionError::capsule("malformed row: row appears to be missing the subdomain column"));
    }
    const auto& key = row[column].data;
    if (runs.empty() || !std::equal(key.begin(), key.end(), runs.back().nickname.begin(),
                                    runs.back().nickname.end())) {
      if (!runs.empty()) {
        VLX_TRY(check(runs.back(), "malformed nickname: could not convert nickname to UTF-8."));
      }
      runs.push_back(Run{std::string(key.begin(), key.end()), {}});
    }
    runs.back().rows.push_back(std::move(row));
  }
  if (!runs.empty()) {
    VLX_TRY(check(runs.back(), "malformed nickname in tail: could not convert nickname to UTF-8."));
  }
  return runs;
}

}  // namespace

std::string generate_subdomain_context(const std::string& domain_id,
                                       const std::string& write_context) {
  if (write_context.find("::") != std::string::npos) return write_context;
  return domain_id + "::" + write_context;
}

SessionResult<void> check_span_bounds(const Rows& rows) {
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) {
      const auto& cell = rows[r][c];
      for (const auto& span : cell.span_tags) {
        if (span.start <= span.end && span.end <= cell.data.size()) continue;
        return tl::unexpected(SessionError::capsule(
            "span tag out of bounds (row " + std::to_string(r) + ", column " + std::to_string(c) +
            "): start " + std::to_string(span.start) + ", end " + std::to_string(span.end) +
            ", cell length " + std::to_string(cell.data.size())));
      }
    }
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

SessionResult<capsule::SealedCapsule> seal(const WriteRoad& road, CreatedCapsule created,
                                           Columns columns, Rows rows, ServiceTags capsule_tags) {
  const std::string& domain_id = created.domain_id;
  const std::string& write_context = road.config.write_context_name;
  models::CapsuleCreateResponse& response = created.response;
  SecretRegistry* secrets = road.secrets;
  const uint64_t row_count = rows.size();
  if (secrets != nullptr) secrets->add_text(response.data_key);

  VLX_ASSIGN_OR_RETURN(HookResult tagged,
                       process_hooks(domain_id, write_context, road.access,
                                     std::move(response.write_context_configuration.required_hooks),
                                     columns, rows, DataTagger{secrets}, capsule_tags));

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
  capsule::Capsule capsule = capsule::Capsule::create(
      std::move(encrypted_dek), static_cast<uint64_t>(response.key_encryption_key_id), domain_id,
      response.id, std::move(columns), std::move(rows), std::move(tagged.hooks));

  VLX_ASSIGN_OR_RETURN(capsule::AEADCiphertext key, decode_data_key(response.data_key, secrets));
  auto sealed = capsule.seal(key.ciphertext, created.nonce);
  if (!sealed) {
    return tl::unexpected(
        SessionError::capsule("Failed to seal capsule: " + sealed.error().to_string()));
  }

  auto [unique, elided] = process_tags_to_unique_elided(std::move(tagged.span_tags));
  models::CapsuleSealRequest report;
  report.capsule_tags = std::move(capsule_tags);
  report.span_tags.unique_tags = std::move(unique);
  report.span_tags.elided_tags = std::move(elided);
  report.size = static_cast<int64_t>(sealed->len());
  report.create_token = response.create_token;
  VLX_TRY(check_interrupt());
  VLX_TRY(road.seal_cache.seal(road.access, domain_id, response.id, response.create_token, report,
                               road.config.defer_seal));
  VLX_TRY(report_rows(row_count));
  return std::move(*sealed);
}

// ---------------------------------------------------------------- Session

WriteRoad Session::write_road(const EncapsulateConfig& config) {
  return WriteRoad{domain_id_,       access(),       *write_cache_, *seal_cache_,
                   subdomain_cache_, secrets_.get(), config};
}

SessionResult<capsule::SealedCapsule> Session::capsule_in(const WriteRoad& road,
                                                          const std::string& domain_id,
                                                          Columns columns, Rows rows,
                                                          ServiceTags capsule_tags) {
  return scrubbed([&]() -> SessionResult<capsule::SealedCapsule> {
    VLX_TRY(check_interrupt());
    VLX_TRY(ensure_token());
    VLX_ASSIGN_OR_RETURN(
        auto created,
        road.write_cache.create_capsule(
            road.access, domain_id,
            generate_subdomain_context(domain_id, road.config.write_context_name), capsule_tags));
    return seal(road, CreatedCapsule{std::move(created.first), created.second, domain_id},
                std::move(columns), std::move(rows), std::move(capsule_tags));
  }());
}

SessionResult<capsule::SealedCapsule> Session::extras_capsule(const WriteRoad& road,
                                                              const std::string& domain_id) {
  auto [columns, rows] = extras_table(road.config.extra);
  // None of the caller's rows: its progress stays where it is.
  ProgressWindow none(0, 0, 1);
  return capsule_in(road, domain_id, std::move(columns), std::move(rows), {});
}

SessionResult<capsule::CapsuleBundle> Session::encapsulate(const WriteRoad& road,
                                                           const std::string& domain_id,
                                                           Columns columns, Rows rows,
                                                           ServiceTags capsule_tags) {
  auto bundle = capsule::CapsuleBundle::create(domain_id_);
  VLX_ASSIGN_OR_RETURN(capsule::SealedCapsule extras, extras_capsule(road, domain_id));
  VLX_ASSIGN_OR_RETURN(
      capsule::SealedCapsule data,
      capsule_in(road, domain_id, std::move(columns), std::move(rows), std::move(capsule_tags)));
  bundle.add_capsule(std::move(extras));
  bundle.add_capsule(std::move(data));
  return bundle;
}

SessionResult<capsule::CapsuleBundle> Session::bundle(Columns columns, Rows rows,
                                                      ServiceTags capsule_tags,
                                                      const EncapsulateConfig& config) {
  // Progress in the caller's rows: each capsule's own rows as its hooks
  // and its seal are done; all of them, once every capsule is sealed.
  const uint64_t total = rows.size();
  ProgressWindow all(0, total, total);
  auto made = scrubbed([&]() -> SessionResult<capsule::CapsuleBundle> {
    // The caller's input is checked whole before the first service call:
    // a write that cannot succeed creates and reports nothing.
    VLX_TRY(check_span_bounds(rows));
    if (auto fault = capsule::domain_id_fault(domain_id_)) {
      return tl::unexpected(SessionError::capsule("invalid domain id: " + *fault));
    }
    std::vector<Run> runs;
    if (!config.subdomain && config.subdomain_from) {
      VLX_ASSIGN_OR_RETURN(runs, split_runs(columns, std::move(rows), *config.subdomain_from));
    }
    VLX_TRY(ensure_token());

    if (config.subdomain) {
      VLX_ASSIGN_OR_RETURN(std::string peer, get_subdomain(domain_id_, access(), *config.subdomain,
                                                           config.create_subdomains.value_or(false),
                                                           subdomain_cache_, secrets_.get()));
      EncapsulateConfig qualified = config;
      qualified.write_context_name =
          generate_subdomain_context(domain_id_, config.write_context_name);
      return encapsulate(write_road(qualified), peer, std::move(columns), std::move(rows),
                         std::move(capsule_tags));
    }
    const WriteRoad road = write_road(config);
    if (!config.subdomain_from) {
      return encapsulate(road, domain_id_, std::move(columns), std::move(rows),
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
      const uint64_t n = run.rows.size();
      ProgressWindow window(first, n, n);
      first += n;
      VLX_ASSIGN_OR_RETURN(CreatedCapsule created,
                           create_capsule(road, run.nickname, capsule_tags));
      VLX_ASSIGN_OR_RETURN(capsule::SealedCapsule sealed, seal(road, std::move(created), columns,
                                                               std::move(run.rows), capsule_tags));
      out.add_capsule(std::move(sealed));
    }
    return out;
  }());
  // The last report comes before the bundle is exported: a caller that
  // stops here leaves no file behind.
  if (made) {
    if (auto go_on = report_rows(total); !go_on) return tl::unexpected(std::move(go_on.error()));
  }
  return made;
}

SessionResult<EncapsulateMetadata> Session::encapsulate_batches(Columns columns,
                                                                ServiceTags capsule_tags,
                                                                const EncapsulateConfig& config,
                                                                const RowBatches& next_rows,
                                                                const CapsuleSink& sink) {
  return scrubbed([&]() -> SessionResult<EncapsulateMetadata> {
    if (auto fault = capsule::domain_id_fault(domain_id_)) {
      return tl::unexpected(SessionError::capsule("invalid domain id: " + *fault));
    }
    VLX_ASSIGN_OR_RETURN(std::optional<Rows> first, next_rows());
    Rows rows = first ? std::move(*first) : Rows{};
    const bool per_row = !config.subdomain && config.subdomain_from;
    // The first batch, and for a per-row write its runs, are checked as
    // `bundle` checks the whole table, before the first service call.
    VLX_TRY(check_span_bounds(rows));
    std::vector<Run> runs;
    if (per_row) {
      VLX_ASSIGN_OR_RETURN(runs, split_runs(columns, std::move(rows), *config.subdomain_from));
    }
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
    const WriteRoad road = write_road(qualified);

    EncapsulateMetadata metadata;
    auto emit = [&](capsule::SealedCapsule sealed) -> SessionResult<void> {
      std::string id = sealed.header.capsule_id;
      VLX_TRY(sink(std::move(sealed)));
      metadata.ids.push_back(std::move(id));
      return {};
    };
    auto seal_runs = [&](std::vector<Run> batch_runs) -> SessionResult<void> {
      for (auto& run : batch_runs) {
        VLX_TRY(check_interrupt());
        VLX_TRY(ensure_token());
        VLX_ASSIGN_OR_RETURN(CreatedCapsule created,
                             create_capsule(road, run.nickname, capsule_tags));
        VLX_ASSIGN_OR_RETURN(
            capsule::SealedCapsule sealed,
            seal(road, std::move(created), columns, std::move(run.rows), capsule_tags));
        VLX_TRY(emit(std::move(sealed)));
      }
      return {};
    };
    auto seal_batch = [&](Rows batch) -> SessionResult<void> {
      VLX_ASSIGN_OR_RETURN(capsule::SealedCapsule sealed,
                           capsule_in(road, domain_id, columns, std::move(batch), capsule_tags));
      return emit(std::move(sealed));
    };

    VLX_ASSIGN_OR_RETURN(capsule::SealedCapsule extras, extras_capsule(road, domain_id));
    VLX_TRY(emit(std::move(extras)));
    VLX_TRY(per_row ? seal_runs(std::move(runs)) : seal_batch(std::move(rows)));
    for (;;) {
      VLX_TRY(check_interrupt());
      VLX_ASSIGN_OR_RETURN(std::optional<Rows> next, next_rows());
      if (!next) break;
      VLX_TRY(check_span_bounds(*next));
      if (per_row) {
        VLX_ASSIGN_OR_RETURN(runs, split_runs(columns, std::move(*next), *config.subdomain_from));
        VLX_TRY(seal_runs(std::move(runs)));
      } else {
        VLX_TRY(seal_batch(std::move(*next)));
      }
    }
    return metadata;
  }());
}

SessionResult<std::pair<capsule::Bytes, EncapsulateMetadata>> Session::encapsulate_to_bytes(
    Columns columns, Rows rows, ServiceTags capsule_tags, EncapsulateConfig config) {
  VLX_ASSIGN_OR_RETURN(capsule::CapsuleBundle made, bundle(std::move(columns), std::move(rows),
                                                           std::move(capsule_tags), config));
  auto bytes = made.export_to_bytes();
  if (!bytes) {
    return scrubbed<std::pair<capsule::Bytes, EncapsulateMetadata>>(tl::unexpected(
        SessionError::capsule("Failed to encode bundle: " + bytes.error().to_string())));
  }
  return std::pair{std::move(*bytes), EncapsulateMetadata{std::move(made).capsule_ids()}};
}

SessionResult<std::pair<uint64_t, EncapsulateMetadata>> Session::encapsulate_to_local_file(
    Columns columns, Rows rows, ServiceTags capsule_tags, EncapsulateConfig config,
    const std::string& path) {
  // A file that cannot be written fails the write before anything is sent.
  if (auto target = capsule::CapsuleBundle::check_file_target(path); !target) {
    return scrubbed<std::pair<uint64_t, EncapsulateMetadata>>(tl::unexpected(
        SessionError::capsule("Failed to save bundle to file: " + target.error().to_string())));
  }
  VLX_ASSIGN_OR_RETURN(capsule::CapsuleBundle made, bundle(std::move(columns), std::move(rows),
                                                           std::move(capsule_tags), config));
  // The last chance to stop: once the file is being written it is written
  // whole (under a temporary name, renamed into place).
  if (auto go_on = check_interrupt(); !go_on) {
    return tl::unexpected(std::move(go_on.error()));
  }
  auto written = made.export_to_file(path);
  if (!written) {
    return scrubbed<std::pair<uint64_t, EncapsulateMetadata>>(tl::unexpected(
        SessionError::capsule("Failed to save bundle to file: " + written.error().to_string())));
  }
  return std::pair{*written, EncapsulateMetadata{std::move(made).capsule_ids()}};
}

}  // namespace virelantix::session
