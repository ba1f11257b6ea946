#pragma once

// How deep each reader of outside data lets arrays, maps and objects nest
// (and templates their blocks). Every reader that recurses, or hands its
// value to code that does, refuses nesting beyond its limit, so that no walk
// over hostile input exhausts the stack. The limits differ on purpose: each
// reader's callers rely on where it refuses (and with which message), so a
// limit is changed only together with the readers and the texts that name it.

namespace virelantix::base::nesting {

// Service answers read as JSON records ("recursion limit exceeded" past it):
// the records nest a few levels, so a low limit refuses nothing the service
// sends and keeps the walk of a hostile answer short.
inline constexpr int kServiceRecord = 128;

// Stored CBOR records read from a bundle (RecursionLimitExceeded past it): a
// bundle may come from anyone, and its records nest a few levels. Not lowered
// to kServiceRecord: bundles already written were read under this limit, and
// a lower one could refuse one of them.
inline constexpr int kStoredRecord = 256;

// JSON read by the policy runtime: built-in arguments, policy data and
// values read from text. Every later walk of such a value (conversion,
// writing, comparison, schema checks) recurses without a limit of its own.
inline constexpr int kPolicyJson = 256;

// A document after a JSON patch: twice kPolicyJson, so that a value as deep
// as an argument may be added or copied at the depth of another; the patch
// writer and comparisons recurse, so the result is still bounded.
inline constexpr int kPatchedJson = 2 * kPolicyJson;

// YAML read by the built-ins ("recursion limit exceeded" past its 129th
// level): the YAML reader's documented limit, lower than kPolicyJson, so a
// document as deep as JSON allows is refused as YAML.
inline constexpr int kYamlRead = 128;

// Blocks in a template's text and calls of named templates ("template nests
// too deeply" while parsing, "exceeded maximum template depth (200)" while
// running: the number is part of that text).
inline constexpr int kTemplate = 200;

}  // namespace virelantix::base::nesting
