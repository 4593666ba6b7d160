/*
 * Reads the "updater" settings section, checks the configured endpoints for a release newer than
 * the running version, and downloads and verifies the release's archive. check_for_update tries
 * the endpoints in order, substituting version and platform values into each URL, and stops at the
 * first one that yields a usable manifest; the Update it returns carries what download_update
 * needs later: URL, signature, headers and proxy. download_update streams the body into a
 * temporary file, reports Started, Progress and Finished through the caller's callback, and
 * returns the file only after its minisign signature checks out against the configured public key.
 */
#include "update/updater.hpp"

#include "base/json_read.hpp"
#include "update/minisign.hpp"
#include "update/url.hpp"

namespace tw::update {
namespace {

// The release JSON is capped at the size the JSON reader accepts, so an oversized body ends the
// transfer instead of being buffered whole.
constexpr size_t kMaxManifestBytes = json::kMaxBytes;

// An absent or null member reads as false; any other non-boolean value is an error naming the key.
Result<bool> optional_bool(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) return err(std::string("updater settings: `") + key + "` must be a boolean");
  return it->get<bool>();
}

}  // namespace

Result<Settings> parse_settings(const Json& section) {
  Settings s;
  if (section.is_null()) return s;
  if (!section.is_object()) return err("updater settings: expected an object");
  // Each pair is a JSON name and a pointer into s, so the three flags share one read path.
  for (auto [key, field] : {std::pair{"dangerousInsecureTransportProtocol", &s.insecure_transport},
                            std::pair{"dangerousAcceptInvalidCerts", &s.accept_invalid_certs},
                            std::pair{"dangerousAcceptInvalidHostnames", &s.accept_invalid_hostnames}}) {
    auto b = optional_bool(section, key);
    if (!b) return std::move(b).take_error();
    *field = *b;
  }
  auto pk = section.find("pubkey");
  if (pk != section.end() && !pk->is_null()) {
    if (!pk->is_string()) return err("updater settings: `pubkey` must be a string");
    s.pubkey = pk->get<std::string>();
  }
  auto eps = section.find("endpoints");
  if (eps != section.end() && !eps->is_null()) {
    if (!eps->is_array()) return err("updater settings: `endpoints` must be a list of URLs");
    for (const auto& e : *eps) {
      if (!e.is_string()) return err("updater settings: `endpoints` must be a list of URLs");
      std::string url = e.get<std::string>();
      auto scheme = url_scheme(url);
      if (!scheme) return err("updater settings: " + scheme.error());
      if (*scheme != "https" && !s.insecure_transport)
        return err("The configured updater endpoint must use a secure protocol like `https`: " + url);
      s.endpoints.push_back(std::move(url));
    }
  }
  return s;
}

Result<std::optional<Update>> check_for_update(const Settings& settings, const Platform& platform,
                                               const std::string& current_version, const CheckOptions& opts) {
  if (settings.endpoints.empty()) return err("Updater does not have any endpoints set.");
  auto current = parse_version(current_version);
  if (!current) return err("the running version is not a valid version: " + current.error());
  if (opts.proxy) {
    if (auto s = url_scheme(*opts.proxy); !s) return err("invalid proxy: " + s.error());
  }
  if (auto s = validate_headers(opts.headers); !s) return std::move(s).take_error();

  HttpOptions http;
  http.headers = opts.headers;
  http.default_accept = "application/json";
  http.timeout = opts.timeout;
  http.proxy = opts.proxy;
  http.accept_invalid_certs = settings.accept_invalid_certs;
  http.accept_invalid_hostnames = settings.accept_invalid_hostnames;

  // A target given by the caller replaces the operating system name in the URL substitution.
  Substitution values{current_version, opts.target.value_or(platform.os), platform.arch, platform.bundle_type};
  // The last endpoint failure, whether a network error or an ill-formed manifest. It is cleared
  // when a manifest is accepted, so a later success hides earlier errors, while if no endpoint
  // succeeds the last error is what the caller sees.
  std::optional<std::string> remembered;
  std::optional<Manifest> manifest;
  for (const auto& endpoint : settings.endpoints) {
    auto url = substitute_endpoint(endpoint, values);
    if (!url) return std::move(url).take_error();
    std::string body;
    // The chunk that would push the body past the cap is refused, and that error ends the
    // transfer.
    auto head = http_get(*url, http, [&](const HttpHead&, std::string_view chunk) -> Status {
      if (body.size() + chunk.size() > kMaxManifestBytes)
        return err("the release JSON from " + *url + " is larger than 16 MiB");
      body.append(chunk);
      return {};
    });
    if (!head) {
      remembered = head.error();
      continue;
    }
    // A non-success status moves on to the next endpoint without recording an error.
    if (!is_success(head->status)) continue;
    // 204 means no update and ends the check at once, even if earlier endpoints failed.
    if (head->status == 204) return std::optional<Update>{};
    auto json = json::read(body, "the release JSON from " + *url);
    // Text that is not JSON at all ends the whole check, unlike a manifest that reads as JSON but
    // does not fit, which only moves on to the next endpoint.
    if (!json) return std::move(json).take_error();
    auto m = parse_manifest(std::move(*json));
    if (!m) {
      remembered = m.error();
      continue;
    }
    manifest = std::move(*m);
    remembered.reset();
    break;
  }
  if (remembered) return err(*remembered);
  if (!manifest) return err("Could not fetch a valid release JSON from the remote");

  // The platform entry is chosen before the version decides anything, so a manifest without this
  // platform is an error even when nothing newer is offered.
  bool newer = is_newer(manifest->version, *current, opts.allow_downgrades);
  auto entry = choose_platform(*manifest, opts.target, platform);
  if (!entry) return std::move(entry).take_error();
  if (!newer) return std::optional<Update>{};

  Update u;
  u.current_version = current_version;
  u.version = manifest->version.to_string();
  if (manifest->pub_date) u.date = format_rfc3339(*manifest->pub_date);
  u.body = manifest->notes;
  u.raw_json = std::move(manifest->raw);
  u.download_url = std::move(entry->url);
  u.signature = std::move(entry->signature);
  u.headers = opts.headers;
  u.proxy = opts.proxy;
  return std::optional<Update>(std::move(u));
}

Result<TempFile> download_update(const Settings& settings, const Update& update, const DownloadOptions& opts) {
  HttpOptions http;
  // Headers given for the download replace the check's headers as a whole rather than merging with
  // them.
  http.headers = opts.headers ? *opts.headers : update.headers;
  if (auto s = validate_headers(http.headers); !s) return std::move(s).take_error();
  http.default_accept = "application/octet-stream";
  http.timeout = opts.timeout;
  http.proxy = update.proxy;
  http.accept_invalid_certs = settings.accept_invalid_certs;
  http.accept_invalid_hostnames = settings.accept_invalid_hostnames;
  http.cancel = opts.cancel;

  auto file = TempFile::create(opts.temp_root.empty() ? system_temp_dir() : opts.temp_root, "tarnwick-update-",
                               ".tar.gz");
  if (!file) return std::move(file).take_error();
  auto emit = [&](Json e) {
    if (opts.on_event) opts.on_event(std::move(e));
  };
  // The first chunk sends Started with the content length, or null when the response gave none.
  bool started = false;
  auto head = http_get(update.download_url, http, [&](const HttpHead& h, std::string_view chunk) -> Status {
    if (!started) {
      started = true;
      Json len = h.content_length ? Json(*h.content_length) : Json(nullptr);
      emit(Json{{"event", "Started"}, {"data", Json{{"contentLength", len}}}});
    }
    if (auto s = file->write(chunk.data(), chunk.size()); !s) return s;
    emit(Json{{"event", "Progress"}, {"data", Json{{"chunkLength", chunk.size()}}}});
    return {};
  });
  if (!head) return std::move(head).take_error();
  if (!is_success(head->status)) return err("Download request failed with status: " + status_text(*head));
  // The file is finished before verification, so the verifier reads the complete data.
  if (auto s = file->finish(); !s) return std::move(s).take_error();
  emit(Json{{"event", "Finished"}});

  // The key and signature are decoded only after the transfer, so a bad configured key shows up
  // after the download. The file is returned only if all three steps pass.
  auto key = decode_public_key(settings.pubkey);
  if (!key) return std::move(key).take_error();
  auto sig = decode_signature(update.signature);
  if (!sig) return std::move(sig).take_error();
  if (auto s = verify_file(*key, *sig, file->path()); !s) return std::move(s).take_error();
  return std::move(*file);
}

}  // namespace tw::update
