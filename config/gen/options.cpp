#include "base/base64.hpp"
#include "base/minisign_format.hpp"
#include "config/gen/gen.hpp"

namespace tw::config::gen {
namespace {

// The update plug-in reads its key as Base64 of a minisign public-key file;
// the key itself is read by the same parser the updater uses. A key file
// has its untrusted comment line: the bare key line that the parser also
// takes is not what the settings name.
void check_minisign_pubkey(const std::string& where, const std::string& b64) {
  auto bad = [&](const std::string& why) {
    fail(where, in_quotes(b64) + " is not the Base64 of a minisign public-key file (" + why + ")");
  };
  auto text = tw::decode_base64(b64);
  if (!text || text->empty()) bad("not Base64");
  const auto nl = text->find('\n');
  if (nl == std::string::npos || text->find_first_not_of(" \t\r\n", nl) == std::string::npos)
    bad("fewer than two lines");
  // Exactly what the updater will accept at run time.
  if (auto key = tw::decode_public_key(b64); !key) bad(key.error());
}

// The updater's section with the build options applied, checked as the
// plug-in will read it.
void apply_updater_options(const Options& o, Json& section) {
  const std::string& f = o.settings;
  Doc u(f, section);
  bool insecure = o.insecure_transport;
  if (u.has("/dangerousInsecureTransportProtocol")) insecure = insecure || u.boolean("/dangerousInsecureTransportProtocol");
  std::vector<std::string> endpoints = u.strings("/endpoints");
  if (o.endpoint) {
    check_url("TARNWICK_UPDATER_ENDPOINT", "endpoint", *o.endpoint);
    endpoints = {*o.endpoint};
  }
  for (const auto& e : endpoints) {
    const std::string& where = o.endpoint ? std::string("TARNWICK_UPDATER_ENDPOINT") : f;
    std::string scheme = check_url(where, "endpoint", e);
    // The plug-in would refuse such an endpoint when the application is
    // built, ending every start; better to stop here.
    if (scheme != "https" && !(insecure && scheme == "http"))
      fail(where, "endpoint " + in_quotes(e) +
                      (insecure ? " is not an http or https address"
                                : " is not https (set TARNWICK_UPDATER_INSECURE_TRANSPORT to allow http)"));
  }
  std::string key = u.str("/pubkey");
  if (key.empty()) fail(f, "\"/plugins/updater/pubkey\" is empty");
  if (o.pubkey) check_minisign_pubkey("TARNWICK_UPDATER_PUBKEY", *o.pubkey);
  if (o.endpoint) section["endpoints"] = endpoints;
  if (o.pubkey) section["pubkey"] = *o.pubkey;
  if (o.insecure_transport) section["dangerousInsecureTransportProtocol"] = true;
}

}  // namespace

void apply_build_options(const Options& o, Settings& s) {
  if (o.version) s.version = *o.version;
  bool have_updater = false;
  for (auto& [name, section] : s.plugins) {
    if (name != "updater") continue;
    have_updater = true;
    apply_updater_options(o, section);
  }
  if (!have_updater && (o.pubkey || o.endpoint || o.insecure_transport))
    fail(o.settings, "has no \"updater\" section for the updater build options to change");
}

}  // namespace tw::config::gen
