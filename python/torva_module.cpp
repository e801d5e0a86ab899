// torva._core: the analysis as a Python host. One call runs one whole analysis on the
// fourteen host arguments in this process, on files (run) or on arrays with the results kept
// in memory (analyse): the console text is collected (and echoed on
// sys.stdout when asked), the GIL is released while the analysis runs, an interrupt
// (KeyboardInterrupt) or an exception of the progress callback cancels the run at its next
// voxel, and every stop of the run becomes a Python exception raised after the run has
// released everything it held. Diagnostics (the storage layout, the counts of the optional
// corrections, the detail of a stop) go to the logger "torva" at level INFO, warnings to
// warnings.warn, never to the process's standard streams. Every call has its own record
// (Call), host operations and Run, so calls from several threads run at the same time, and a
// call from the progress callback or the console echo of a run in progress runs as an
// analysis of its own. The module keeps no state between calls.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "frontend/frontend.h"
#include "table/table.h"

namespace py = pybind11;

namespace {

// One call: its arguments, what it collects and, while its analysis goes on, its run. The
// context of the call's host operations; the operations that touch Python take the GIL.
struct Call {
  double scalars[torva::NoHostArgument] = {};
  std::string texts[torva::NoHostArgument];
  std::string console;
  bool verbose = false;
  py::object progress;  // callable(what, done, total) or None
  // Set by the progress operation (GIL held) when the run must end: the pending exception.
  bool interrupted = false;
  py::object interrupt_type, interrupt_value, interrupt_trace;
  std::vector<unsigned char> analysed;
  long voxels = 0;
  int nonfinite = -1;
  // Diagnostics not yet handed to Python, in order: they come while the GIL is released and
  // are delivered where it is held (deliver_diagnostics).
  std::mutex diagnostics_mutex;
  std::vector<std::pair<torva::DiagnosticLevel, std::string>> diagnostics;
  // The call's run while it goes on (null otherwise): the one a cancellation is asked of.
  const torva::Run *run = nullptr;
};

Call &call_of(void *context) { return *static_cast<Call *>(context); }

// Raises the Python exception of a run that ended with kind (the built-in exception named
// by the front ends' outcome table) with the stop's message (GIL held).
[[noreturn]] void raise_stop(torva::StopKind kind, const std::string &message) {
  py::object type = py::module_::import("builtins").attr(torva::frontend::python_exception(kind));
  PyErr_SetString(type.ptr(), message.c_str());
  throw py::error_already_set();
}

py::object decoded(const char *text, std::size_t size) {
  return py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), "replace"));
}

// Collects the console text of the call's run (on the run's thread, GIL released) and echoes it
// on sys.stdout when verbose.
void py_print(void *context, const char *text) {
  Call &call = call_of(context);
  call.console += text;
  if (!call.verbose) return;
  py::gil_scoped_acquire gil;
  try {
    py::object out = py::module_::import("sys").attr("stdout");
    out.attr("write")(py::str(py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace"))));
    out.attr("flush")();
  } catch (py::error_already_set &) {
    // An echo that cannot be shown does not end the run; the text is still collected.
  }
}

void py_pause(void *) {}

// Queues a diagnostic of the call's run (any thread, GIL or not); one that finds the heap
// exhausted is left out.
void py_diagnostic(void *context, torva::DiagnosticLevel level, const char *text) {
  Call &call = call_of(context);
  try {
    std::lock_guard<std::mutex> lock(call.diagnostics_mutex);
    call.diagnostics.emplace_back(level, text);
  } catch (const std::bad_alloc &) {
  }
}

// Hands call's queued diagnostics to Python in order (GIL held): Info lines to the logger
// "torva" at level INFO, Warning lines to warnings.warn, each without its last newline.
// Raises what a logging handler or a warnings filter raises (py::error_already_set).
void deliver_diagnostics(Call &call) {
  std::vector<std::pair<torva::DiagnosticLevel, std::string>> lines;
  {
    std::lock_guard<std::mutex> lock(call.diagnostics_mutex);
    lines.swap(call.diagnostics);
  }
  if (lines.empty()) return;
  // The package imports logging, so that no module is loaded (and no file read) here.
  py::object logger = py::module_::import("logging").attr("getLogger")("torva");
  const bool info = py::cast<bool>(logger.attr("isEnabledFor")(py::module_::import("logging").attr("INFO")));
  for (auto &line : lines) {
    std::string &text = line.second;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (line.first == torva::DiagnosticLevel::Warning)
      py::module_::import("warnings").attr("warn")(decoded(text.data(), text.size()),
                                                   py::reinterpret_borrow<py::object>(PyExc_UserWarning));
    else if (info)
      logger.attr("info")(decoded(text.data(), text.size()));
  }
}

double py_scalar(void *context, int index) { return call_of(context).scalars[index]; }

char *py_text(void *context, int index) {
  const std::string &t = call_of(context).texts[index];
  char *copy = static_cast<char *>(std::calloc(t.size() + 1, 1));
  if (copy) std::memcpy(copy, t.data(), t.size());
  return copy;
}

// Keeps the first exception that ends the call's run and asks its voxel loops to stop; the
// run log says what stopped the run (as the stand-alone program's does): "SIGINT" for the
// KeyboardInterrupt of Ctrl-C, else the exception's type and where it was raised (`source`).
void interrupt_with_pending_error(Call &call, const char *source) {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  std::string how = "SIGINT";
  if (!type || !PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt)) {
    const char *name = type && PyType_Check(type) ? reinterpret_cast<PyTypeObject *>(type)->tp_name : "an exception";
    how = std::string(name) + " raised by " + source;
  }
  if (!call.interrupted) {
    call.interrupted = true;
    call.interrupt_type = py::reinterpret_steal<py::object>(type);
    call.interrupt_value = py::reinterpret_steal<py::object>(value);
    call.interrupt_trace = py::reinterpret_steal<py::object>(trace);
  } else {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
  }
  torva::request_cancel(*call.run, how.c_str());
}

// Called a few times a second on the analysis's thread while a voxel loop of the call's run
// runs. The callback may start an analysis of its own (a call of its own, with its own run).
void py_progress(void *context, const char *what, long done, long total) {
  Call &call = call_of(context);
  py::gil_scoped_acquire gil;
  if (call.interrupted) return;
  try {
    deliver_diagnostics(call);
  } catch (py::error_already_set &e) {
    e.restore();
    interrupt_with_pending_error(call, "a logging handler or warnings filter");
    return;
  }
  if (PyErr_CheckSignals() != 0) {
    interrupt_with_pending_error(call, "a signal handler");
    return;
  }
  if (call.progress.is_none()) return;
  try {
    call.progress(what, done, total);
  } catch (py::error_already_set &e) {
    e.restore();
    interrupt_with_pending_error(call, "the progress callback");
  }
}

// The host operations of call (its context).
torva::HostOps python_ops(Call &call) {
  return torva::HostOps{&call,       py_print,  py_pause,  py_scalar,   py_text,
                        std::malloc, std::calloc, std::free, py_progress, py_diagnostic};
}

void observe_step1(void *context, const int *AnalysedFlag, long voxels, int nonfinite) {
  Call &call = *static_cast<Call *>(context);
  call.voxels = voxels;
  call.nonfinite = nonfinite;
  call.analysed.assign(static_cast<std::size_t>(voxels), 0);
  for (long g = 1; g <= voxels; ++g) call.analysed[static_cast<std::size_t>(g - 1)] = AnalysedFlag[g] >= 1;
}

// Sets the run options given as keyword arguments (Python's names of the option table's rows:
// '_' for '-', so fwe_seed is --fwe-seed), each checked as every host checks it. None leaves
// an option at its default; a str is read as on the command line, a bool, int or float as the
// MEX module's numbers (a choice only by its name). An in-memory analysis writes no file, so
// it refuses the options that only concern files (nifti, report, dry_run, ranks). Raises
// TypeError for a name that is no option (or a choice given as a number), ValueError for a
// value the option does not accept.
void apply_options(torva::RunOptions &options, const py::dict &given, bool in_memory, const char *function) {
  for (const auto &item : given) {
    const std::string key = py::cast<std::string>(item.first);
    py::handle value = item.second;
    if (value.is_none()) continue;
    std::string name = key;
    for (char &c : name)
      if (c == '_') c = '-';
    const torva::OptionInfo *option = name == "progress" ? nullptr : torva::find_option(name.c_str(), false);
    if (!option) throw py::type_error(std::string(function) + "() got an unexpected keyword argument '" + key + "'");
    if (in_memory && (name == "nifti" || name == "report" || name == "dry-run" || name == "ranks"))
      throw py::type_error(std::string(function) + "() takes no '" + key +
                           "': the analysis runs in memory and writes no file (torva.run writes them)");
    torva::Text error;
    bool ok;
    if (py::isinstance<py::str>(value)) {
      ok = torva::set_option_text(options, *option, py::cast<std::string>(value).c_str(), key.c_str(), error);
    } else if (option->kind == torva::OptionKind::Choice) {
      throw py::type_error(key + " takes one of " + option->choices + " as a str");
    } else if (py::isinstance<py::bool_>(value) || py::isinstance<py::int_>(value) ||
               py::isinstance<py::float_>(value)) {
      ok = torva::set_option_number(options, *option, py::cast<double>(value), key.c_str(), error);
    } else {
      throw py::type_error(key + " takes a number, a bool or a str, not " +
                           py::cast<std::string>(py::str(value.get_type().attr("__name__"))));
    }
    if (!ok) throw py::value_error(error.data());
  }
}

// Fills call and options from the fourteen host arguments and the run options; raises
// TypeError or ValueError for arguments or options that are not of their kind.
void prepare(Call &call, torva::RunOptions &options, py::sequence arguments, bool verbose, py::object progress,
             const py::dict &given, bool in_memory, const char *function) {
  if (py::len(arguments) != static_cast<std::size_t>(torva::NoHostArgument))
    throw py::type_error("expected the fourteen host arguments");
  for (int i = 0; i < torva::NoHostArgument; ++i) {
    py::object a = arguments[static_cast<std::size_t>(i)];
    if (torva::host_argument_is_text(i)) {
      call.texts[i] = py::cast<std::string>(a);
      if (call.texts[i].find('\0') != std::string::npos)
        throw py::value_error(std::string(torva::host_argument_name(i)) + " contains a zero byte");
    } else {
      call.scalars[i] = py::cast<double>(a);
    }
  }
  call.verbose = verbose;
  call.progress = std::move(progress);
  // Defaults from the environment (TORVA_NUM_THREADS, ...), as for the other hosts.
  {
    torva::Text error;
    if (!torva::options_from_environment(options, error)) throw py::value_error(error.data());
  }
  apply_options(options, given, in_memory, function);
}

// Runs the analysis of call (in memory when in_memory is set) on a run of its own with the
// GIL released, hands its diagnostics to Python and raises what ended it once every object of
// the run is gone: the pending exception of an interrupt or of the progress callback, else the
// exception of the stop's kind (exception_type). A call from the progress callback or the
// console echo of another call's run is an analysis of its own, as is a call from another
// thread: neither waits for the other.
void execute(Call &call, const torva::RunOptions &options, const torva::InMemoryRun *in_memory) {
  torva::RunObserver observer;
  observer.context = &call;
  observer.step1 = observe_step1;

  // The outcome, kept until every object of the run is gone and the GIL is held again.
  bool done = false;
  torva::StopKind kind = torva::StopKind::Internal;
  std::string message = "torva: internal error";
  {
    const torva::HostOps ops = python_ops(call);
    torva::Run run(&ops);
    call.run = &run;
    py::gil_scoped_release release;
    try {
      torva::run_analysis(run, options, &observer, in_memory);
      done = true;
    } catch (torva::RunStop &stop) {
      torva::show_numeric_stop(run, stop);
      kind = stop.kind;
      message = stop.message.data();
    } catch (const std::bad_alloc &e) {
      kind = torva::StopKind::Memory;
      message = e.what();
    } catch (...) {
    }
  }
  call.run = nullptr;

  deliver_diagnostics(call);
  if (call.interrupted) {
    PyErr_Restore(call.interrupt_type.release().ptr(), call.interrupt_value.release().ptr(),
                  call.interrupt_trace.release().ptr());
    throw py::error_already_set();
  }
  if (done) return;
  raise_stop(kind, message);
}

py::array_t<bool> analysed_flags(const Call &call) {
  py::array_t<bool> analysed(static_cast<py::ssize_t>(call.analysed.size()));
  bool *a = analysed.mutable_data();
  for (std::size_t g = 0; g < call.analysed.size(); ++g) a[g] = call.analysed[g] != 0;
  return analysed;
}

py::tuple run(py::sequence arguments, bool verbose, py::object progress, bool files_only, const py::dict &given) {
  Call call;
  torva::RunOptions options;
  prepare(call, options, arguments, verbose, std::move(progress), given, false, "run");
  if (files_only) {  // the result volumes and the run log only: no report page, no NIfTI twins
    options.report = false;
    options.nifti = false;
  }
  execute(call, options, nullptr);
  return py::make_tuple(decoded(call.console.data(), call.console.size()), analysed_flags(call),
                        call.nonfinite);
}

using Reals = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Wholes = py::array_t<long long, py::array::c_style | py::array::forcecast>;

const char *const KindName[] = {"estimate",          "variance",   "wald",       "log10p",
                                "log10p_bonferroni", "log10p_fdr", "log10p_fwe", "log10p_cal",
                                "log10p_calfdr"};

py::tuple analyse(py::sequence arguments, Wholes counts, Reals times, Reals design, Reals mask, Reals responses,
                  Reals L, Reals b, Wholes columns, bool verbose, py::object progress, const py::dict &given) {
  Call call;
  torva::RunOptions options;
  prepare(call, options, arguments, verbose, std::move(progress), given, true, "analyse");
  torva::StudyArrays study;
  study.counts = counts.data();
  study.ncounts = static_cast<std::size_t>(counts.size());
  study.times = times.data();
  study.ntimes = static_cast<std::size_t>(times.size());
  study.design_values = design.data();
  study.ndesign = static_cast<std::size_t>(design.size());
  study.mask_values = mask.data();
  study.nmask = static_cast<std::size_t>(mask.size());
  study.responses = responses.data();
  study.nresponses = static_cast<std::size_t>(responses.size());
  study.L = L.data();
  study.nL = static_cast<std::size_t>(L.size());
  study.b = b.data();
  study.nb = static_cast<std::size_t>(b.size());
  study.columns = columns.data();
  study.ncolumns = static_cast<std::size_t>(columns.size());
  torva::ResultMemory results;
  torva::Text log;
  torva::InMemoryRun memory;
  memory.study = &study;
  memory.results = &results;
  memory.log = &log;
  execute(call, options, &memory);

  // Each map's values move into the numpy array that shows them (no copy).
  py::list maps;
  for (torva::KeptMap &kept : results.maps) {
    auto *values = new std::vector<float>(std::move(kept.values));
    py::capsule owner(values, [](void *v) { delete static_cast<std::vector<float> *>(v); });
    py::array_t<float> array(static_cast<py::ssize_t>(values->size()), values->data(), owner);
    maps.append(py::make_tuple(KindName[static_cast<int>(kept.map.kind)], kept.map.scale, kept.map.param, array));
  }
  return py::make_tuple(decoded(call.console.data(), call.console.size()), analysed_flags(call), call.nonfinite,
                        decoded(log.data(), log.empty() ? 0 : std::strlen(log.data())), maps);
}

// The float nearest a decimal text, as the file readers read it.
float text_float(const torva::Text &t) { return std::strtof(t.data(), nullptr); }

py::list text_list(const std::vector<torva::Text> &texts) {
  py::list out;
  for (const torva::Text &t : texts) out.append(decoded(t.data(), std::strlen(t.data())));
  return out;
}

// Runs read(run) for a reading call of its own (its console text collected, never shown) and
// raises a stop as the analysis's calls do, after the run is gone.
template <typename Read>
void read_for_python(const Read &read) {
  Call call;
  std::string message;
  bool refused = false;
  torva::StopKind kind = torva::StopKind::Input;
  {
    const torva::HostOps ops = python_ops(call);
    torva::Run run(&ops);
    try {
      read(run);
    } catch (torva::RunStop &stop) {
      torva::show_numeric_stop(run, stop);
      refused = true;
      kind = stop.kind;
      message = stop.message.data();
    }
  }
  deliver_diagnostics(call);
  if (refused) raise_stop(kind, message);
}

// The study of a table (parse_table and build_table_study), as arrays; a refusal raises
// ValueError with its message. Nothing is printed.
py::dict table_study(py::bytes data, const std::string &name, const std::string &folder, const std::string &model,
                     const std::string &test, py::list reference_list, int component) {
  torva::TableStudy s;
  const std::string bytes = data;
  std::vector<std::string> references;
  for (py::handle r : reference_list) references.push_back(py::cast<std::string>(r));
  std::vector<const char *> refs;
  for (const std::string &r : references) refs.push_back(r.c_str());
  torva::TableRequest request;
  request.model = model.c_str();
  request.test = test.c_str();
  request.references = refs;
  request.component = component;
  // The table is read for a run of its own (its console text and refusals).
  read_for_python([&](torva::Run &run) {
    torva::Table table;
    torva::parse_table(run, name.c_str(), folder.c_str(), bytes.data(), bytes.size(), table);
    torva::build_table_study(run, table, request, s);
  });
  const py::ssize_t images = static_cast<py::ssize_t>(s.times.size()), p = s.NoCovariate,
                    rows = s.NoConstraint, param = static_cast<py::ssize_t>(s.NoCovariate) * s.DimSPD;
  py::array_t<long long> counts(static_cast<py::ssize_t>(s.counts.size()));
  for (std::size_t i = 0; i < s.counts.size(); ++i) counts.mutable_data()[i] = s.counts[i];
  py::array_t<float> times(images);
  for (py::ssize_t i = 0; i < images; ++i) times.mutable_data()[i] = text_float(s.times[static_cast<std::size_t>(i)]);
  py::array_t<float> design({images, p});
  for (py::ssize_t i = 0; i < images * p; ++i) design.mutable_data()[i] = text_float(s.design[static_cast<std::size_t>(i)]);
  py::array_t<float> L({rows, param});
  for (py::ssize_t i = 0; i < rows * param; ++i)
    L.mutable_data()[i] = static_cast<float>(s.constraint_rows[static_cast<std::size_t>(i)]);
  py::array_t<long long> columns(rows);
  for (py::ssize_t i = 0; i < rows; ++i) columns.mutable_data()[i] = s.listed_columns[static_cast<std::size_t>(i)];
  py::dict out;
  out["dimspd"] = s.DimSPD;
  out["subjects"] = text_list(s.subjects);
  out["counts"] = counts;
  out["times"] = times;
  out["design"] = design;
  out["design_columns"] = text_list(s.column_names);
  out["images"] = text_list(s.images);
  out["L"] = L;
  out["columns"] = columns;
  return out;
}

// The grid (VolDim1, VolDim2, VolDim3) of a NIfTI mask's header (j, i, k extents), None for a
// raw volume. A mask that cannot be opened or an unreadable NIfTI header raises ValueError
// with the message of `torva table`.
py::object volume_grid(const std::string &path) {
  if (torva::probe_volume(path.c_str()) == torva::VolumeFormat::Raw) return py::none();
  int dims[3] = {0, 0, 0};
  read_for_python([&](torva::Run &run) { torva::table_mask_grid(run, path.c_str(), nullptr, dims); });
  return py::make_tuple(dims[0], dims[1], dims[2]);
}

// Whole volumes of the grid VolDim1 x VolDim2 x VolDim3 from mask or image-list entries, read
// as the analysis reads them (NIfTI with "[k]" selectors, or raw by element width), every
// NIfTI entry checked against the first one's grid: an (entries, VolDim3, VolDim1, VolDim2)
// float32 array. names[e] names entry e in a refusal ("Mask", "Image 2 component 1 (line 3 of
// the image list)"). A refusal raises the analysis's exception with its message.
py::array_t<float> read_volumes(py::list entries, py::list names, int dim1, int dim2, int dim3) {
  if (dim1 < 1 || dim2 < 1 || dim3 < 1)
    raise_stop(torva::StopKind::Input, "the grid (" + std::to_string(dim1) + ", " + std::to_string(dim2) + ", " +
                                           std::to_string(dim3) + ") must have at least one voxel along each axis");
  std::vector<std::string> paths, whats;
  for (py::handle e : entries) paths.push_back(py::cast<std::string>(e));
  for (py::handle e : names) whats.push_back(py::cast<std::string>(e));
  if (whats.size() != paths.size()) raise_stop(torva::StopKind::Usage, "read_volumes: one name per entry");
  const py::ssize_t n = static_cast<py::ssize_t>(paths.size());
  py::array_t<float> out({n, static_cast<py::ssize_t>(dim3), static_cast<py::ssize_t>(dim1),
                          static_cast<py::ssize_t>(dim2)});
  float *at = out.mutable_data();
  read_for_python([&](torva::Run &run) {
    run.VolDim1 = dim1;
    run.VolDim2 = dim2;
    run.VolDim3 = dim3;
    torva::Study study;
    torva::FMatrix3 volume(0, dim3 - 1, 0, dim1 - 1, 0, dim2 - 1);
    const std::size_t per = static_cast<std::size_t>(dim1) * static_cast<std::size_t>(dim2) *
                            static_cast<std::size_t>(dim3);
    for (std::size_t e = 0; e < paths.size(); ++e) {
      torva::read_volume_entry(run, paths[e].c_str(), whats[e].c_str(), study, volume);
      float *v = at + e * per;
      for (int z = 0; z < dim3; ++z)
        for (int y = 0; y < dim1; ++y)
          for (int x = 0; x < dim2; ++x) *v++ = volume[z][y][x];
    }
  });
  return out;
}

// The first count numbers of a text input, read as the analysis reads a real value
// (read_text_numbers): a float32 array.
py::array_t<float> read_numbers(const std::string &path, const std::string &what, long long count) {
  std::vector<float> values;
  read_for_python([&](torva::Run &run) {
    values = torva::read_text_numbers(run, path.c_str(), what.c_str(), static_cast<std::size_t>(count < 0 ? 0 : count));
  });
  py::array_t<float> out(static_cast<py::ssize_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) out.mutable_data()[i] = values[i];
  return out;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The compiled part of torva: one whole analysis in this process.";
  // The fourteen host arguments as (name, is_text) pairs, in order.
  py::list arguments;
  for (int i = 0; i < torva::NoHostArgument; ++i)
    arguments.append(py::make_tuple(torva::host_argument_name(i), torva::host_argument_is_text(i)));
  m.attr("ARGUMENTS") = py::tuple(arguments);
  m.def("run", &run, py::arg("arguments"), py::arg("verbose") = false, py::arg("progress") = py::none(),
        py::arg("files_only") = false, py::arg("options") = py::dict(),
        "run(arguments, verbose=False, progress=None, files_only=False, options={})\n"
        "    -> (console, analysed, nonfinite)\n\n"
        "Runs one analysis on the fourteen host arguments (numbers as floats, paths as str);\n"
        "files_only leaves out the report page and the NIfTI copies of the results; options maps\n"
        "the option table's names ('_' for '-') to values (None: the default). Returns the\n"
        "console text, the analysed-voxel flags in grid order (bool, one per voxel) and the number of mask voxels left out for a non-finite value. Refused input raises\n"
        "ValueError, an output that cannot be written OSError, exhausted memory MemoryError;\n"
        "an interrupt or an exception of progress(what, done, total) ends the run and is raised.");
  m.def("analyse", &analyse, py::arg("arguments"), py::arg("counts"), py::arg("times"), py::arg("design"),
        py::arg("mask"), py::arg("responses"), py::arg("L"), py::arg("b"), py::arg("columns"),
        py::arg("verbose") = false, py::arg("progress") = py::none(), py::arg("options") = py::dict(),
        "analyse(arguments, counts, times, design, mask, responses, L, b, columns, verbose=False,\n"
        "        progress=None, options={})\n"
        "    -> (console, analysed, nonfinite, log, maps)\n\n"
        "Runs one analysis in memory: the study comes from the arrays (flattened in the order of the\n"
        "program's files: volumes in grid order, VolDim2 fastest), the sizes from the fourteen host\n"
        "arguments, whose texts only name the inputs. No file is read or written. Returns the console\n"
        "text, the analysed-voxel flags, the count of mask voxels left out for a non-finite value, the\n"
        "run log's text and the result maps as (kind, scale, coefficient, float32 array of the grid's\n"
        "values in grid order), in the order of the result files. Errors as for run().");
  m.def("table_study", &table_study, py::arg("data"), py::arg("name"), py::arg("folder"), py::arg("model"),
        py::arg("test"), py::arg("references"), py::arg("component"),
        "table_study(data, name, folder, model, test, references, component) -> dict\n\n"
        "The study of a table's bytes (TSV or CSV) for a model and a test: dimspd, subjects, counts,\n"
        "times, design, design_columns, images (paths, relative ones taken from folder), L and columns.\n"
        "A table the analysis cannot use raises ValueError naming its line and column.");
  m.def("volume_grid", &volume_grid, py::arg("path"),
        "volume_grid(path) -> (VolDim1, VolDim2, VolDim3) of a NIfTI file, or None for a raw volume");
  m.def("read_volumes", &read_volumes, py::arg("entries"), py::arg("names"), py::arg("dim1"), py::arg("dim2"),
        py::arg("dim3"),
        "read_volumes(entries, names, dim1, dim2, dim3) -> float32 array (entries, VolDim3, VolDim1, VolDim2)\n\n"
        "Whole volumes of the grid from mask or image-list entries, read as the analysis reads them\n"
        "(NIfTI with [k] selectors, or raw by element width); refusals raise the analysis's exception.");
  m.def("read_numbers", &read_numbers, py::arg("path"), py::arg("what"), py::arg("count"),
        "read_numbers(path, what, count) -> float32 array of at most count numbers of a text input,\n"
        "each read as the analysis reads a real value (the float nearest the decimal text).");
}
