// tw_config_gen: turns the settings, the capabilities and the permission
// catalogue into one C++ source of read-only tables that implements
// tw::config::construct(). Every literal is checked here, so that a value the
// program could not use fails the build (with the file and the value named)
// instead of the start-up.
//
//   tw_config_gen --settings FILE --root DIR --out FILE
//                 [--capability FILE]... [--catalogue FILE]...
//                 [--pubkey BASE64] [--version SEMVER] [--endpoint URL]
//                 [--insecure-transport]
//
// Relative icon paths in the settings are taken from --root. Exit status 0 on
// success; otherwise 1 with one line on standard error, and no output file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>

#include "config/gen/gen.hpp"

namespace tw::config::gen {
namespace {

std::string strip_space(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

std::string generate(const Options& o) {
  Settings settings = read_settings(o);
  apply_build_options(o, settings);
  const Inputs inputs = check_inputs(o, settings);
  return emit(o, settings, inputs);
}

void write_atomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    if (!o) fail(path, std::string("cannot be written (") + std::strerror(errno) + ")");
    o << text;
    o.flush();
    if (!o) fail(path, "cannot be written");
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    std::remove(tmp.c_str());
    fail(path, "cannot be written (" + why + ")");
  }
}

Options parse_args(int argc, char** argv) {
  Options o;
  auto need = [&](int& i) -> std::string {
    if (i + 1 >= argc) fail("tw_config_gen", std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--settings") o.settings = need(i);
    else if (a == "--root") o.root = need(i);
    else if (a == "--out") o.out = need(i);
    else if (a == "--capability") o.capabilities.push_back(need(i));
    else if (a == "--catalogue") o.catalogues.push_back(need(i));
    // An empty option value means "keep the settings' value", as the CMake
    // cache variables default to empty.
    else if (a == "--pubkey") { std::string v = strip_space(need(i)); if (!v.empty()) o.pubkey = v; }
    else if (a == "--version") { std::string v = need(i); if (!v.empty()) o.version = v; }
    else if (a == "--endpoint") { std::string v = need(i); if (!v.empty()) o.endpoint = v; }
    else if (a == "--insecure-transport") o.insecure_transport = true;
    else fail("tw_config_gen", "unknown argument " + in_quotes(a));
  }
  if (o.settings.empty() || o.out.empty()) fail("tw_config_gen", "--settings and --out are required");
  if (o.root.empty()) o.root = ".";
  return o;
}

}  // namespace
}  // namespace tw::config::gen

int main(int argc, char** argv) {
  using namespace tw::config::gen;
  std::string out;
  try {
    Options o = parse_args(argc, argv);
    out = o.out;
    std::string text = generate(o);
    write_atomically(o.out, text);
    return 0;
  } catch (const GenError& e) {
    // A stale table must not survive a failed run and be compiled in.
    if (!out.empty()) std::remove(out.c_str());
    std::cerr << "error: " << e.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    if (!out.empty()) std::remove(out.c_str());
    std::cerr << "error: tw_config_gen: " << e.what() << "\n";
    return 1;
  }
}
