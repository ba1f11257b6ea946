#pragma once

// The session layer's vocabulary: what a write is given and what it gives
// back, and the names the engine reserves. Every step of the roads
// (session.h, encapsulate.h, hooks.cc) speaks it; none needs the session
// itself for it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capsule/capsule.h"
#include "models/tag.h"

namespace virelantix::session {

// Service root used when VIRELANTIX_API_URL is unset or not valid Unicode.
inline constexpr std::string_view kDefaultServiceUrl = "https://api.virelantix.io";

// Prefix of the names of tags that the engine itself gives.
inline constexpr std::string_view RESERVED_TAG_PREFIX = "virelantix.io";

// The options of one write.
struct EncapsulateConfig {
  std::string write_context_name;
  std::string extra;
  // One peer domain (by nickname) that receives all data; wins over
  // `subdomain_from`.
  std::optional<std::string> subdomain;
  // Name of the column whose cell names, row by row, the peer domain.
  std::optional<std::string> subdomain_from;
  // Whether a missing peer domain may be created; absent counts as false.
  std::optional<bool> create_subdomains;
  // Buffer and merge the seal reports of capsules that share a create answer.
  bool defer_seal = false;
  // How capsule bodies are stored: plain unless a write asks for zstd.
  capsule::Compression compression = capsule::Compression::None;
};

// The capsule ids of one bundle in bundle order, the extras capsule's first.
// Capsules sealed under one reused create answer share an id.
struct EncapsulateMetadata {
  std::vector<std::string> ids;
};

using Columns = std::vector<capsule::Column>;
// A table's cells as the roads carry them, in contiguous storage.
using Cells = capsule::CellTable;
// The row-of-elements form, converted to Cells once where it enters.
using Row = std::vector<capsule::DataElement>;
using Rows = std::vector<Row>;
using ServiceTags = std::vector<models::Tag>;

}  // namespace virelantix::session
