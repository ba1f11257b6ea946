/*
 * Writes the peer-domain creation body as one JSON object in a fixed key order.
 */
#include "models/create_peer_domain.h"

#include "models/json_io.h"

namespace virelantix::models {

void write_json(JsonWriter& w, const CreatePeerDomain& value) {
  w.begin_object();
  // optional_member leaves an empty optional out entirely instead of writing null, so the server
  // sees only the flags that were set. A flag set to false is still written, as the tests show.
  w.optional_member("nicknames", value.nicknames);
  w.optional_member("importAliasForParent", value.import_alias_for_parent);
  // The two child-side texts go through member and are written even when empty.
  w.member("importAliasForChild", value.import_alias_for_child);
  w.optional_member("displayNameForParent", value.display_name_for_parent);
  w.member("displayNameForChild", value.display_name_for_child);
  w.optional_member("linkAll", value.link_all);
  w.optional_member("linkIdentityProviders", value.link_identity_providers);
  w.optional_member("linkFacts", value.link_facts);
  w.optional_member("linkReadContexts", value.link_read_contexts);
  w.optional_member("linkWriteContexts", value.link_write_contexts);
  w.optional_member("linkCapabilities", value.link_capabilities);
  w.optional_member("linkDomainPolicy", value.link_domain_policy);
  w.optional_member("linkCapsuleAccessLog", value.link_capsule_access_log);
  w.optional_member("linkControlLog", value.link_control_log);
  w.optional_member("linkCapsuleManifest", value.link_capsule_manifest);
  w.end_object();
}

}  // namespace virelantix::models
