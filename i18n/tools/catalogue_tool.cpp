// i18n-catalogue-tool [--restamp <key>]... [<catalogue folder>]
//
// Rewrites en.json and fi.json of the folder (default: the source tree's
// i18n/catalogues) in their one layout and stamps Finnish entries that have
// no `src` yet. `--restamp <key>` renews the stamp of a Finnish text after
// checking that it still fits a changed English text.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "catalogue_files.hpp"

namespace {

bool read(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return static_cast<bool>(in) || in.eof();
}

// Written beside the file and renamed over it, so an interrupted run leaves
// the old file whole.
bool write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

int usage() {
  std::fputs("usage: i18n-catalogue-tool [--restamp <key>]... [<catalogue folder>]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> restamp;
  std::filesystem::path folder = I18N_CATALOGUE_DIR;
  bool folder_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--restamp") {
      if (++i == argc) return usage();
      restamp.insert(argv[i]);
    } else if (!arg.empty() && arg[0] != '-' && !folder_given) {
      folder = arg;
      folder_given = true;
    } else {
      return usage();
    }
  }
  i18n::tools::CatalogueTexts in;
  if (!read(folder / "en.json", in.en) || !read(folder / "fi.json", in.fi)) {
    std::fprintf(stderr, "i18n-catalogue-tool: cannot read the catalogues in %s\n", folder.c_str());
    return 1;
  }
  auto out = i18n::tools::tidy_catalogues(in, restamp);
  if (!out.ok()) {
    std::fprintf(stderr, "i18n-catalogue-tool: %s\n", out.error().text.c_str());
    return 1;
  }
  for (auto [name, before, after] : {std::tuple{"en.json", &in.en, &out->en}, std::tuple{"fi.json", &in.fi, &out->fi}}) {
    if (*before == *after) continue;
    if (!write(folder / name, *after)) {
      std::fprintf(stderr, "i18n-catalogue-tool: cannot write %s\n", (folder / name).c_str());
      return 1;
    }
    std::printf("rewrote %s\n", name);
  }
  return 0;
}
