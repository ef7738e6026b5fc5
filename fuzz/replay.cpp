// A fuzz target without libFuzzer, for the ordinary test run: the target's
// LLVMFuzzerInitialize (when it has one) sees the arguments as libFuzzer
// would pass them, then the empty input and every file under the
// directories (or the files) named go to LLVMFuzzerTestOneInput, in name
// order. Each input sits in a block of its own size, so a sanitizer sees a
// read past its end; a target reports a fault by aborting.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

namespace {

// The file's bytes, or none without a file.
bool replay(const fs::path* file) {
  size_t size = file != nullptr ? fs::file_size(*file) : 0;
  std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
  if (file != nullptr && !std::ifstream(*file, std::ios::binary).read(reinterpret_cast<char*>(data.get()), size)) {
    std::fprintf(stderr, "cannot read %s\n", file->c_str());
    return false;
  }
  LLVMFuzzerTestOneInput(data.get(), size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const fs::directory_entry& e : fs::recursive_directory_iterator(argv[i])) {
        if (e.is_regular_file()) inputs.push_back(e.path());
      }
    } else if (fs::is_regular_file(argv[i], ec)) {
      inputs.push_back(argv[i]);
    } else {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (!replay(nullptr)) return 2;
  for (const fs::path& p : inputs) {
    if (!replay(&p)) return 2;
  }
  std::printf("%zu inputs and the empty one replayed\n", inputs.size());
  return 0;
}
