// libzip resolved at run time: merely linking it would load it (and what it loads) at every
// start-up of every command.
#include "maintenance/zip_archive.h"

#include <zip.h>

#include <memory>
#include <string>
#include <vector>

#include "common/strings.h"
#include "platform/shared_library.h"

namespace tarnix::maintenance {
namespace {

// The library's ABI name first; the unversioned name serves development installs.
const std::vector<std::string> kLibraryNames = {"libzip.so.4", "libzip.so", "libzip.so.5"};

struct Zip {
  std::unique_ptr<platform::SharedLibrary> library;
  decltype(&::zip_open) open = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_get_num_entries) num_entries = nullptr;
  decltype(&::zip_get_name) get_name = nullptr;
  decltype(&::zip_fopen_index) fopen_index = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
  decltype(&::zip_file_strerror) file_strerror = nullptr;
  decltype(&::zip_strerror) strerror = nullptr;
  decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
};

Result<Zip> LoadZip() {
  auto library = platform::SharedLibrary::Open(kLibraryNames);
  if (!library) return std::unexpected(library.error());
  Zip zip;
  const platform::SharedLibrary& lib = **library;
  for (Status resolved :
       {lib.Resolve("zip_open", zip.open), lib.Resolve("zip_discard", zip.discard),
        lib.Resolve("zip_get_num_entries", zip.num_entries),
        lib.Resolve("zip_get_name", zip.get_name), lib.Resolve("zip_fopen_index", zip.fopen_index),
        lib.Resolve("zip_fread", zip.fread), lib.Resolve("zip_fclose", zip.fclose),
        lib.Resolve("zip_file_strerror", zip.file_strerror),
        lib.Resolve("zip_strerror", zip.strerror),
        lib.Resolve("zip_error_init_with_code", zip.error_init_with_code),
        lib.Resolve("zip_error_strerror", zip.error_strerror),
        lib.Resolve("zip_error_fini", zip.error_fini)}) {
    if (!resolved) return std::unexpected(resolved.error());
  }
  zip.library = std::move(*library);
  return zip;
}

// Loaded once for the life of the process; a failure is remembered, as retrying cannot help.
const Result<Zip>& LoadedZip() {
  static const Result<Zip> zip = LoadZip();
  return zip;
}

// The last element of an entry's path; archives made on Windows may separate with "\".
std::string_view LastElement(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

Status ExtractZipEntry(const std::filesystem::path& archive, std::string_view file_name,
                       uint64_t max_bytes, const std::function<Status(std::string_view)>& sink) {
  const Result<Zip>& loaded = LoadedZip();
  if (!loaded) return std::unexpected(loaded.error());
  const Zip& zip = *loaded;

  int code = 0;
  zip_t* handle = zip.open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (handle == nullptr) {
    zip_error_t error;
    zip.error_init_with_code(&error, code);
    std::string text = LowerFirst(zip.error_strerror(&error));
    zip.error_fini(&error);
    return Fail("zip: {}", text);
  }
  // Read only: discarding never writes anything back.
  std::unique_ptr<zip_t, std::function<void(zip_t*)>> owned(handle,
                                                            [&zip](zip_t* z) { zip.discard(z); });

  const zip_int64_t count = zip.num_entries(handle, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* name = zip.get_name(handle, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    if (name == nullptr || LastElement(name) != file_name) continue;

    zip_file_t* file = zip.fopen_index(handle, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) return Fail("zip: {}", LowerFirst(zip.strerror(handle)));
    std::unique_ptr<zip_file_t, std::function<void(zip_file_t*)>> open_file(
        file, [&zip](zip_file_t* f) { zip.fclose(f); });
    std::vector<char> buffer(64 * 1024);
    uint64_t total = 0;
    while (true) {
      const zip_int64_t got = zip.fread(file, buffer.data(), buffer.size());
      if (got < 0) return Fail("zip: {}", LowerFirst(zip.file_strerror(file)));
      if (got == 0) return Ok();
      total += static_cast<uint64_t>(got);
      if (total > max_bytes) {
        return Fail("{} in archive is larger than {} bytes", file_name, max_bytes);
      }
      if (auto taken = sink(std::string_view(buffer.data(), static_cast<size_t>(got))); !taken) {
        return taken;
      }
    }
  }
  return Fail("binary not found in archive");
}

}  // namespace tarnix::maintenance
