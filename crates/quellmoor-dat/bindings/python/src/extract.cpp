// Archive.extractall writes through the tool's own write path (the tool's
// platform layer, cli/platform.hpp, compiled into the module): each file
// reaches its name whole or not at all (a temporary name, a flush, a
// rename), nothing is written through a link, and nothing is replaced
// without force=True, the tool's --force. The layout is the tool's:
// DIR/0xKK/0xIIIIIIII.bin, KK the id's top byte. No manifest is written.
//
// Without force, every name is looked at before anything is written, so a
// name that exists fails the call with nothing written; a name that appears
// meanwhile is still refused at its rename.
#include "extract.hpp"

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <variant>

#include "../../../cli/platform.hpp"
#include "archive.hpp"
#include "bytes.hpp"
#include "errors.hpp"
#include "quellmoor_dat/utils.hpp"

namespace quellmoor_dat::python {
namespace {

using cli::OutputDir;
using cli::WriteBatch;
using cli::WriteError;

using Failure = std::variant<WriteError, DatError>;

std::string kind_dir_name(std::uint32_t id) {
  char name[8];
  std::snprintf(name, sizeof name, "0x%02X", id >> 24);
  return name;
}

std::string file_name(std::uint32_t id) {
  char name[20];
  std::snprintf(name, sizeof name, "0x%08X.bin", id);
  return name;
}

// The entries of one kind: [first, last) of the directory.
struct KindRange {
  const DatFileEntry* first;
  const DatFileEntry* last;
};

std::vector<KindRange> kinds_of(const FileMap& files) {
  std::vector<KindRange> kinds;
  for (const DatFileEntry* e = files.begin(); e != files.end(); ++e) {
    if (kinds.empty() || (kinds.back().first->id >> 24) != (e->id >> 24)) {
      kinds.push_back({e, e});
    }
    kinds.back().last = e + 1;
  }
  return kinds;
}

// A name that exists already, looked for before anything is written.
std::optional<WriteError> existing_name(const OutputDir& top, const std::vector<KindRange>& kinds) {
  for (const KindRange& kind : kinds) {
    const std::string dir_name = kind_dir_name(kind.first->id);
    if (!top.contains(dir_name)) continue;
    auto dir = top.subdirectory(dir_name);
    if (!dir) return dir.error();
    for (const DatFileEntry* e = kind.first; e != kind.last; ++e) {
      const std::string name = dir_name + "/" + file_name(e->id);
      if (dir->contains(file_name(e->id))) {
        return WriteError{name + " exists (force=True replaces it)", "exists", false};
      }
    }
  }
  return std::nullopt;
}

// Commits `batch`: the first failure of its renames, if any.
std::optional<Failure> commit(WriteBatch& batch, std::size_t& written) {
  std::optional<Failure> failure;
  for (auto& renamed : batch.commit()) {
    if (renamed.result) {
      ++written;
    } else if (!failure) {
      failure = renamed.result.error();
    }
  }
  return failure;
}

// Writes every file of `db` below `path`; the first failure, if any.
std::optional<Failure> extract_all(const DatDatabase& db, const std::string& path, bool force,
                                   bool raw, std::optional<cli::FileIdentity> keep,
                                   std::size_t& written) {
  auto top = OutputDir::open(path, true, keep);
  if (!top) return top.error();
  const auto kinds = kinds_of(db.files());
  if (!force) {
    if (auto exists = existing_name(*top, kinds)) return *exists;
  }
  std::deque<OutputDir> dirs;  // outlive the batch, which refers to them
  WriteBatch batch;
  std::size_t index = 0;
  for (const KindRange& kind : kinds) {
    auto dir = top->subdirectory(kind_dir_name(kind.first->id));
    if (!dir) return dir.error();
    const OutputDir& here = dirs.emplace_back(std::move(*dir));
    for (const DatFileEntry* e = kind.first; e != kind.last; ++e) {
      auto bytes = raw ? db.read_file_data(e->offset, e->size) : db.get_file(e->id);
      if (!bytes) return bytes.error();  // the batch takes its files with it
      auto file = here.create(file_name(e->id), force);
      if (!file) return file.error();
      if (auto done = file->write(
              std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
          !done) {
        return done.error();
      }
      if (auto added = batch.add(index++, std::move(*file), here); !added) return added.error();
      if (batch.full()) {
        if (auto failure = commit(batch, written)) return failure;
      }
    }
  }
  if (auto failure = commit(batch, written)) return failure;
  top->sync();
  return std::nullopt;
}

// `path` as the bytes the system takes for it.
std::string native_path(const py::object& filename) {
  py::object encoded = PyBytes_Check(filename.ptr())
                           ? filename
                           : py::module_::import("os").attr("fsencode")(filename);
  return encoded.cast<std::string>();
}

}  // namespace

const char* const kExtractallDoc =
    "extractall($self, /, path, *, force=False, raw=False)\n--\n\n"
    "Writes every file below the directory `path` (made when missing) as the tool's extract "
    "does: ``dat.extractall(\"out\")`` writes out/0xKK/0xIIIIIIII.bin, expanded, or with `raw` "
    "as stored. Each file appears whole or not at all (written under a temporary name, flushed, "
    "then renamed) and nothing is written through a symbolic link: a link at a file's name is "
    "replaced, never followed. A file that exists is refused (FileExistsError, before anything "
    "is written) unless `force` is true. Returns the number of files written. On a failure "
    "(OSError, or the DatError of a file the archive cannot back) the files written before it "
    "stay, each whole.";

PyObject* archive_extractall(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "force", "raw", nullptr};
  PyObject* path = nullptr;
  int force = 0;
  int raw = 0;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "O|$pp:extractall", const_cast<char**>(keywords),
                                  &path, &force, &raw) == 0) {
    return nullptr;
  }
  return guarded([&] {
    const Archive& archive = archive_of(self);
    const auto db = archive.live();
    const PathArgument where = path_argument(path, "a directory");
    const std::string dir = native_path(where.filename);
    std::optional<cli::FileIdentity> keep;
    if (!archive.filename().is_none()) keep = cli::identity_of(native_path(archive.filename()));
    std::size_t written = 0;
    const auto failure =
        without_gil([&] { return extract_all(*db, dir, force != 0, raw != 0, keep, written); });
    if (failure) {
      if (const auto* error = std::get_if<DatError>(&*failure)) raise(*error, archive.filename());
      const auto& error = std::get<WriteError>(*failure);
      raise_write_error(error.text, error.cause);
    }
    return py::int_(written);
  });
}

}  // namespace quellmoor_dat::python
