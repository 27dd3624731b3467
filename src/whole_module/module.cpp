// korvex_tools._whole: the core's whole-file read for korvex_tools.OpusFile, read(path), and axis(plan) for x.
#include "glue/py_ref.hpp"

#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "extract/whole_file.hpp"
#include "format/header.hpp"
#include "glue/boundary.hpp"
#include "glue/errors.hpp"
#include "glue/gil.hpp"
#include "glue/path.hpp"
#include "whole_module/arrays.hpp"
#include "whole_module/results.hpp"
#include "whole_module/state.hpp"

namespace korvex {

namespace {

PyRef intern(const char* text) {
    return PyRef(PyUnicode_InternFromString(text));
}

bool importNumpy(WholeState& state) {
    PyRef numpy(PyImport_ImportModule("numpy"));
    if (!numpy || !(state.ndarray = PyRef(PyObject_GetAttrString(numpy.get(), "ndarray"))) ||
        !(state.linspace = PyRef(PyObject_GetAttrString(numpy.get(), "linspace")))) {
        return false;
    }
    PyRef dtype(PyObject_GetAttrString(numpy.get(), "dtype"));
    const char* names[3] = {"float32", "float64", "int32"};
    for (int i = 0; i < 3; ++i) {
        if (!dtype || !(state.dtypes[static_cast<std::size_t>(i)] = PyRef(PyObject_CallFunction(dtype.get(), "s", names[i])))) {
            return false;
        }
    }
    return true;
}

// Builds the state of `module`, all of it or none: false with the exception set.
bool buildState(PyObject* module) {
    std::unique_ptr<WholeState> state(new (std::nothrow) WholeState());
    if (!state) {
        PyErr_NoMemory();
        return false;
    }
    state->interpreter = PyInterpreterState_Get();
    const bool built = makeErrorObjects(state->errors) && importNumpy(*state) &&
                       (state->vectorOwnerType = makeVectorOwnerType(module)) &&
                       (state->sides[0] = intern("sample")) && (state->sides[1] = intern("reference")) &&
                       (state->dimensions[0] = intern("2D")) && (state->dimensions[1] = intern("3D"));
    if (!built) {
        return false;
    }
    *static_cast<WholeState**>(PyModule_GetState(module)) = state.release();
    return true;
}

PyObject* executeModule(PyObject* module) {
    return buildState(module) ? Py_None : nullptr;
}

int execSlot(PyObject* module) noexcept {
    return guarded([&] { return executeModule(module); }) != nullptr ? 0 : -1;
}

void freeState(void* module) {
    auto** state = static_cast<WholeState**>(PyModule_GetState(static_cast<PyObject*>(module)));
    if (state != nullptr) {
        delete *state;
        *state = nullptr;
    }
}

// read(path, values=None): the whole file as wholeFileObject shapes it. The path is a str, bytes or
// os.PathLike; a file that is not an OPUS file raises what korvex.listContents raises for it
// (what opening raises, naming the file; struct.error for a file under 4 bytes; ValueError("Can't
// process a non-Opus file"); io.UnsupportedOperation for a stream). `values`: None reads every
// block's values; -1 leaves those of 3D blocks unread (deferred); n >= 0 reads only those of data
// block n, and with `first` and `end` only its records [first, end). The file is opened once and
// read with the GIL released, interruptible by signal handlers as the module's calls are.
PyObject* read(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_SetString(PyExc_TypeError, "read() takes no keyword arguments");
        return nullptr;
    }
    if (nargs < 1 || nargs > 4 || nargs == 3) {
        PyErr_Format(PyExc_TypeError, "read() takes 1, 2 or 4 arguments (%zd given)", nargs);
        return nullptr;
    }
    WholeReadOptions options;
    if (nargs >= 2 && args[1] != Py_None) {
        const long long values = PyLong_AsLongLong(args[1]);
        if (values == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        if (values < -1) {
            PyErr_SetString(PyExc_ValueError, "read(): values is None, -1 or a data block's index");
            return nullptr;
        }
        options.values = values == -1 ? WholeReadOptions::Values::deferred : WholeReadOptions::Values::one;
        options.only = values == -1 ? 0 : static_cast<std::size_t>(values);
    }
    if (nargs == 4) {
        const long long first = PyLong_AsLongLong(args[2]);
        const long long end = first == -1 && PyErr_Occurred() ? -1 : PyLong_AsLongLong(args[3]);
        if (PyErr_Occurred()) {
            return nullptr;
        }
        if (options.values != WholeReadOptions::Values::one || first < 0 || end < first) {
            PyErr_SetString(PyExc_ValueError, "read(): records 0 <= first <= end of one data block");
            return nullptr;
        }
        options.records = std::pair<std::int64_t, std::int64_t>(first, end);
    }
    const WholeState& state = wholeStateOf(module);
    ErrorObjectsInUse errors(state.errors);
    NativePath native;
    PyObject* path = args[0];
    switch (toNativePath(path, native)) {
        case PathKind::failed:
            return nullptr;
        case PathKind::other:
            // What os.fspath raises for it: TypeError naming the type.
            if (PyRef(PyOS_FSPath(path))) {
                PyErr_SetString(PyExc_SystemError, "korvex: os.fspath took what is not a path");
            }
            return nullptr;
        case PathKind::native:
            break;
    }
    bool openFailed = false;
    std::int64_t bytesRead = 0;
    auto whole = withoutGil([&]() -> Result<WholeFile> {
        auto source = ByteSource::open(native.encoded);
        if (!source.ok()) {
            openFailed = true;
            return source.error();
        }
        auto checked = requireMagic(std::move(source));
        if (!checked.ok()) {
            return checked.error();
        }
        auto read = readWholeFile(checked.value(), options);
        bytesRead = checked.value().fileBytesRead();
        return read;
    });
    if (!whole.ok()) {
        // Opening names the file in its error; reading it does not.
        return raiseError(whole.error(), openFailed ? native.filename.get() : nullptr);
    }
    reportFailedReads(whole.value().directoryReports);
    return wholeFileObject(state, whole.value(), bytesRead).release();
}

// axis((first, last, count)): a data block's x from the plan that read() gives for it.
PyObject* axis(PyObject* module, PyObject* plan) {
    return axisObject(wholeStateOf(module), plan).release();
}

PyMethodDef wholeMethods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entryPoint<read>)), METH_FASTCALL | METH_KEYWORDS,
     "read(path, values=None, first=None, end=None, /)\n--\n\nEvery block of the OPUS file at `path`, read at "
     "once, as tuples of plain objects (korvex_tools.OpusFile shapes them), and the bytes read from the file. "
     "`values`: None reads every block's values, -1 those of no 3D block, n only those of data block n (its "
     "records first to end where they are given)."},
    {"axis", entryPoint<axis>, METH_O,
     "axis(plan)\n--\n\nnumpy.linspace(first, last, count) of a data block's x plan (first, last, count), "
     "spaced natively where that gives the same values."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot wholeSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(execSlot)},
#if PY_VERSION_HEX >= 0x030C0000
    // Every object it makes belongs to its module's state, made in the importing interpreter. Not
    // those with a GIL of their own: the glue's GIL handover takes the process to have one GIL (and
    // the package korvex_tools imports korvex, which they refuse).
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef wholeDef = {
    PyModuleDef_HEAD_INIT,
    "korvex_tools._whole",
    "The whole-file read behind korvex_tools.OpusFile.",
    sizeof(WholeState*),
    wholeMethods,
    wholeSlots,
    nullptr,
    nullptr,
    freeState,
};

}  // namespace

}  // namespace korvex

PyMODINIT_FUNC PyInit__whole() {
    return PyModuleDef_Init(&korvex::wholeDef);
}
