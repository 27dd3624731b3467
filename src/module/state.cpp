// Building the module state: every part made before any is kept, so a failure keeps nothing.
#include "module/state.hpp"

#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "extract/request.hpp"
#include "module/texts.hpp"

namespace korvex {

namespace {

// Returns a new interned str for `text`, or a null PyRef with the Python exception set when the
// str cannot be made. Interning in place may swap `name` for an equal str that is already
// interned, which is why its address is passed.
PyRef intern(std::string_view text) {
    PyObject* name = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (name != nullptr) {
        PyUnicode_InternInPlace(&name);
    }
    return PyRef(name);
}

// Fills `names` in index order from textOf(i) and stops at the first failure. Entries already made
// stay in `names` and are dropped with the state that holds them.
bool internAll(std::span<PyRef> names, auto textOf) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!(names[i] = intern(textOf(i)))) {
            return false;
        }
    }
    return true;
}

// Each step leaves its PyRef in `state` before the next one runs. A failure part way returns false
// with the exception set, and the objects made so far are still owned by `state`.
bool importParts(ModuleState& state) {
    if (!makeErrorObjects(state.errors)) {
        return false;
    }
    PyRef numpy(PyImport_ImportModule("numpy"));
    if (!numpy) {
        return false;
    }
    // The fields and the attribute names are paired by index: functions[2] is filled from
    // numpy.dstack.
    PyRef* functions[4] = {&state.numpyEmpty, &state.numpyZeros, &state.numpyDstack, &state.numpyLinspace};
    const char* functionNames[4] = {"empty", "zeros", "dstack", "linspace"};
    for (int i = 0; i < 4; ++i) {
        if (!(*functions[i] = PyRef(PyObject_GetAttrString(numpy.get(), functionNames[i])))) {
            return false;
        }
    }
    // dtypes[0] is float32 and dtypes[1] is float64. The && chain stops at the first null, so
    // float64 is not made if float32 failed.
    PyRef dtype(PyObject_GetAttrString(numpy.get(), "dtype"));
    return dtype && (state.dtypes[0] = PyRef(PyObject_CallFunction(dtype.get(), "s", "float32"))) &&
           (state.dtypes[1] = PyRef(PyObject_CallFunction(dtype.get(), "s", "float64")));
}

// Maps `name` to the int `code` in `table`. Returns false with the exception set when making the
// int or inserting it into the dict fails.
bool fillCodes(PyObject* table, PyObject* name, long code) {
    PyRef value(PyLong_FromLong(code));
    return value && PyDict_SetItem(table, name, value.get()) == 0;
}

// Must run after dataBlockNames are interned: the first table is keyed by those same str objects,
// each mapped to its row, so row 3's interned name maps to 3.
bool makeRequestTables(ModuleState& state) {
    state.dataBlockCodes = PyRef(PyDict_New());
    state.derivCodes = PyRef(PyDict_New());
    if (!state.dataBlockCodes || !state.derivCodes) {
        return false;
    }
    for (std::size_t row = 0; row < dataBlockDict.size(); ++row) {
        if (!fillCodes(state.dataBlockCodes.get(), state.dataBlockNames[row].get(), static_cast<long>(row))) {
            return false;
        }
    }
    // The derivCodes keys are new, non-interned strs of derivDict's texts, each mapped to its
    // index. `name` drops its own reference once the dict holds one.
    for (std::size_t code = 0; code < derivDict.size(); ++code) {
        const std::string_view text = derivDict[code];
        PyRef name(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (!name || !fillCodes(state.derivCodes.get(), name.get(), static_cast<long>(code))) {
            return false;
        }
    }
    return true;
}

bool makeTexts(ModuleState& state) {
    const std::pair<PyRef*, const char*> texts[] = {
        {&state.noDescription, texts::noDescription},
        {&state.singleSpectrumDescription, texts::singleSpectrumDescription},
        {&state.mapCubeDescription, texts::mapCubeDescription},
        {&state.traceMapDescription, texts::traceMapDescription},
        {&state.originalCoordinatesUsed, texts::originalCoordinatesUsed},
    };
    for (const auto& [text, value] : texts) {
        // Interned: immortal where interned strs are (3.12 on), so that the results of calls on
        // several threads share them without writing to their reference counts.
        if (!(*text = PyRef(PyUnicode_InternFromString(value)))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Null until a CallState sets it. It is thread_local, so calls on different threads each see their
// own module's state.
constinit thread_local const ModuleState* detail::callState = nullptr;

// The module's m_free: deletes the state and nulls the pointer, so a second call finds null and
// does nothing. A module whose build failed never had its pointer set.
void freeModuleState(void* module) {
    auto** state = static_cast<ModuleState**>(PyModule_GetState(static_cast<PyObject*>(module)));
    if (state != nullptr) {
        delete *state;
        *state = nullptr;
    }
}

// Order matters: dataBlockNames must be interned before makeRequestTables keys its dictionary on
// them. The && chain stops at the first failure and leaves that step's exception set.
bool buildModuleState(PyObject* module) {
    std::unique_ptr<ModuleState> state(new (std::nothrow) ModuleState());
    if (!state) {
        PyErr_NoMemory();
        return false;
    }
    // Recorded so that callStateHere can refuse this state while a different interpreter is
    // running.
    state->interpreter = PyInterpreterState_Get();
    const bool built =
        importParts(*state) &&
        internAll(state->dataBlockNames, [](std::size_t i) { return dataBlockDict[i].name; }) &&
        internAll(state->dimensionNames, [](std::size_t i) { return dimensionName(i == 0 ? 0 : extendType3D); }) &&
        internAll(state->derivNames, [](std::size_t i) { return listingDerivNames[i]; }) &&
        internAll(state->names, [](std::size_t i) { return std::string_view(nameText(static_cast<Name>(i))); }) &&
        internAll(state->labels, [](std::size_t i) { return labelName(static_cast<Label>(i)); }) &&
        (state->upperName = intern("upper")) && (state->appendName = intern("append")) &&
        makeRequestTables(*state) && makeTexts(*state);
    if (!built) {
        return false;  // the unique_ptr drops every part made
    }
    // The module's from now on: freed by freeModuleState when the module is.
    *static_cast<ModuleState**>(PyModule_GetState(module)) = state.release();
    return true;
}

// Gives the current call's state only when the running interpreter built it; between calls, or
// under another interpreter, it gives null.
const ModuleState* callStateHere() {
    const ModuleState* state = detail::callState;
    return state != nullptr && state->interpreter == PyInterpreterState_Get() ? state : nullptr;
}

}  // namespace korvex
