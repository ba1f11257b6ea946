#pragma once

#include <optional>
#include <string>
#include <vector>

namespace virelantix::models {

// Body of the peer-domain creation. Keys in this order; absent optionals are left out (never
// null), so each link flag has three states: left out, true or false. The two required texts are
// always written, also when empty; a present nickname list is written also when empty.
struct CreatePeerDomain {
  std::optional<std::vector<std::string>> nicknames;   // "nicknames"
  std::optional<std::string> import_alias_for_parent;  // "importAliasForParent"
  std::string import_alias_for_child;                  // "importAliasForChild"
  std::optional<std::string> display_name_for_parent;  // "displayNameForParent"
  std::string display_name_for_child;                  // "displayNameForChild"
  std::optional<bool> link_all;                        // "linkAll"
  std::optional<bool> link_identity_providers;         // "linkIdentityProviders"
  std::optional<bool> link_facts;                      // "linkFacts"
  std::optional<bool> link_read_contexts;              // "linkReadContexts"
  std::optional<bool> link_write_contexts;             // "linkWriteContexts"
  std::optional<bool> link_capabilities;               // "linkCapabilities"
  std::optional<bool> link_domain_policy;              // "linkDomainPolicy"
  std::optional<bool> link_capsule_access_log;         // "linkCapsuleAccessLog"
  std::optional<bool> link_control_log;                // "linkControlLog"
  std::optional<bool> link_capsule_manifest;           // "linkCapsuleManifest"
};

}  // namespace virelantix::models
