// mirel._mirel: the host's loader and shading loop for Python. The NumPy
// conventions (casting, layouts, `out`) are the package's Python layer's
// (mirel/__init__.py); this takes buffers already in the one layout the
// loop reads and writes, and checks that they are.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "band_shading.h"
#include "binary_format.h"
#include "module_contents.h"
#include "module_loader.h"
#include "platform_library.h"

namespace py = pybind11;

namespace mirel::python {
namespace {

// mirel.ModuleError, made when the extension is imported.
PyObject *module_error = nullptr;

[[noreturn]] void RaiseModuleError(const std::string &message) {
  PyErr_SetString(module_error, message.c_str());
  throw py::error_already_set();
}

py::object TextOrNone(const std::string &text) {
  if (text.empty()) return py::none();
  return py::str(text);
}

// A buffer the shading loop can use as it is: C-contiguous native float32
// whose last axis is 3 or 4.
void CheckBuffer(const py::buffer_info &b, const char *what) {
  if (b.format != py::format_descriptor<float>::format() ||
      b.itemsize != static_cast<py::ssize_t>(sizeof(float))) {
    throw py::type_error(std::string(what) +
                         " must hold native float32, not '" + b.format + "'");
  }
  if (b.ndim < 1 || (b.shape.back() != 3 && b.shape.back() != 4)) {
    throw py::value_error(std::string(what) +
                          " must have 3 or 4 values on its last axis");
  }
  py::ssize_t stride = b.itemsize;
  for (py::ssize_t k = b.ndim; k-- > 0;) {
    if (b.shape[k] != 1 && b.strides[k] != stride) {
      throw py::value_error(std::string(what) + " must be C-contiguous");
    }
    stride *= b.shape[k];
  }
}

// A loaded module. Closing it drops this object's hold; a pass running on
// another thread holds it too, so the library is unloaded when the last
// one ends, never under a call.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string &path) {
    host::LoadResult load;
    {
      // Loading runs the module's own load-time code, if it has any.
      const py::gil_scoped_release release;
      load = host::Load(path);
    }
    if (!load.ok()) RaiseModuleError(load.message);
    path_ = load.module->path();
    format_ = host::Describe(load.binary);
    module_ = std::move(load.module);
  }

  const std::string &path() const { return path_; }
  bool closed() const { return module_ == nullptr; }
  void Close() { module_.reset(); }

  // What `shader-host info` tells of it.
  py::dict Info() const {
    const std::shared_ptr<const host::Module> module = Use();
    const host::ModuleEntries &e = module->entries();
    const host::ModuleContents c = host::ReadModuleContents(path_);
    py::dict info;
    info["module"] = path_;
    info["format"] = format_;
    info["version"] = TextOrNone(host::FileVersionText(path_));
    info["size"] = c.size;
    info["imports"] = c.imports;
    info["delay_loaded_imports"] = c.delay_loaded_imports;
    info["code_at_load"] = c.code_at_load;
    info["writable_sections"] = c.writable_sections;
    info["writable_executable_sections"] = c.writable_executable_sections;
    info["malformed"] = TextOrNone(c.well_formed ? std::string() : c.problem);
    py::dict entries;
    for (const host::Entry entry : host::kAllEntries) {
      entries[host::EntryName(entry)] = host::EntryAddress(e, entry) != nullptr;
    }
    info["entries"] = entries;
    ShaderInfo described{};
    const int32_t status = e.information(&described);
    info["flags"] = described.flags;
    info["capability_bit0"] = SHADER_HAS_CAPABILITY_BIT0(described.flags) != 0;
    info["information_status"] = status;
    return info;
  }

  // One shade call per pixel of `in` into `out`, which have one shape.
  // The source's colour and alpha come as their bits, so that every float,
  // a signalling NaN too, reaches the module as it was given.
  void Shade(const py::buffer &in, const py::buffer &out,
             const std::vector<uint32_t> &filter_bits, uint32_t alpha_bits,
             unsigned threads) const {
    const std::shared_ptr<const host::Module> module = Use();
    if (filter_bits.size() != 3) {
      throw py::value_error("the filter must have 3 values");
    }
    const py::buffer_info from = in.request();
    const py::buffer_info to = out.request(true);
    CheckBuffer(from, "pixels");
    CheckBuffer(to, "out");
    if (from.shape != to.shape) {
      throw py::value_error("out must have the shape of pixels");
    }
    BandShading job;
    job.shade = module->entries().shade;
    std::memcpy(job.source.color, filter_bits.data(), sizeof job.source.color);
    job.source.alpha = alpha_bits;
    job.in = static_cast<const float *>(from.ptr);
    job.out = static_cast<float *>(to.ptr);
    job.channels = static_cast<size_t>(from.shape.back());
    job.pixels = static_cast<size_t>(from.size) / job.channels;
    job.threads = threads;

    bool finished = false;
    {
      const py::gil_scoped_release release;
      finished = ShadeInBands(job, [] {
        // Briefly the interpreter's again: a pending Ctrl-C raises here.
        const py::gil_scoped_acquire acquire;
        return PyErr_CheckSignals() != 0;
      });
    }
    // The signal handler's exception, now that every worker has stopped.
    if (!finished) throw py::error_already_set();
  }

 private:
  std::shared_ptr<const host::Module> Use() const {
    if (module_ == nullptr) {
      throw py::value_error(path_ + ": the module is closed");
    }
    return module_;
  }

  std::string path_;
  std::string format_;
  std::shared_ptr<const host::Module> module_;
};

}  // namespace
}  // namespace mirel::python

PYBIND11_MODULE(_mirel, m) {
  using mirel::python::LoadedModule;
  m.doc() = "The Mirel host's loader and shading loop (use the mirel package)";
  m.attr("__version__") = MIREL_VERSION;
  mirel::python::module_error = PyErr_NewExceptionWithDoc(
      "mirel.ModuleError",
      "A module file that cannot be used: not there, not a library, built "
      "for another machine, refused by the loader, or missing an entry. The "
      "message names the file and the cause.",
      nullptr, nullptr);
  if (mirel::python::module_error == nullptr) throw py::error_already_set();
  m.attr("ModuleError") =
      py::reinterpret_borrow<py::object>(mirel::python::module_error);

  py::class_<LoadedModule>(m, "Module")
      .def(py::init<const std::string &>(), py::arg("path"))
      .def_property_readonly("path", &LoadedModule::path)
      .def_property_readonly("closed", &LoadedModule::closed)
      .def("close", &LoadedModule::Close)
      .def("info", &LoadedModule::Info)
      .def("shade", &LoadedModule::Shade, py::arg("pixels"), py::arg("out"),
           py::arg("filter_bits"), py::arg("alpha_bits"), py::arg("threads"));
}
