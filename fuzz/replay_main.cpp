// Runs a fuzz target once on every file of the directories (or files) named
// on the command line, in name order, so that the normal test suite replays
// the seed corpus and every input that once made a target fail. A directory
// that does not exist counts as empty; no input at all is a failure, since
// it means the corpus was not found.
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::string> inputs_of(const std::string &path) {
  if (!g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) return {path};
    return {};
  }
  std::vector<std::string> files;
  if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(dir))
      if (name[0] != '.') files.push_back(path + "/" + name);
    g_dir_close(dir);
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char **argv) {
  size_t replayed = 0;
  for (int i = 1; i < argc; i++) {
    for (const std::string &file : inputs_of(argv[i])) {
      gchar *contents = nullptr;
      gsize length = 0;
      GError *error = nullptr;
      if (!g_file_get_contents(file.c_str(), &contents, &length, &error)) {
        std::fprintf(stderr, "%s\n", error->message);
        g_error_free(error);
        return 1;
      }
      std::printf("replaying %s\n", file.c_str());
      std::fflush(stdout);  // names the input that brings the program down
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(contents), length);
      g_free(contents);
      replayed++;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  return replayed > 0 ? 0 : 1;
}
