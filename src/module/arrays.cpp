// NumPy arrays made with the module state's NumPy functions, and the Py_buffer owner.
#include "module/arrays.hpp"

#include "glue/arrays.hpp"
#include "module/state.hpp"

namespace korvex {

namespace {

// Index 0 of the state's dtypes is float32; every other type, which here is only float64, takes
// index 1.
PyObject* dtypeOf(ArrayType type) {
    return moduleState().dtypes[type == ArrayType::float32 ? 0 : 1].get();
}

}  // namespace

// Calls numpy.empty(count, dtype) with a Python int built from `count`, so NumPy reports a
// negative count or a failed allocation itself.
PyRef newArray(std::int64_t count, ArrayType type) {
    PyRef length(PyLong_FromLongLong(count));
    if (!length) {
        return PyRef();
    }
    PyObject* args[2] = {length.get(), dtypeOf(type)};
    return PyRef(PyObject_Vectorcall(moduleState().numpyEmpty.get(), args, 2, nullptr));
}

PyRef newShapedArray(std::initializer_list<std::int64_t> shape, ArrayType type, bool zeroed) {
    PyRef dimensions = shapeTuple(shape);
    if (!dimensions) {
        return PyRef();
    }
    PyObject* args[2] = {dimensions.get(), dtypeOf(type)};
    const ModuleState& state = moduleState();
    // numpy.zeros or numpy.empty gets the same (shape tuple, dtype) arguments; only the function
    // differs.
    return PyRef(PyObject_Vectorcall((zeroed ? state.numpyZeros : state.numpyEmpty).get(), args, 2, nullptr));
}

// Calls numpy.dstack([]) so that NumPy sets its own exception; if it unexpectedly succeeds, a
// SystemError is set instead, and nullptr is returned either way.
PyObject* raiseNothingToStack() {
    PyRef nothing(PyList_New(0));
    if (nothing) {
        PyObject* args[1] = {nothing.get()};
        PyRef stacked(PyObject_Vectorcall(moduleState().numpyDstack.get(), args, 1, nullptr));
        if (stacked) {
            PyErr_SetString(PyExc_SystemError, "korvex: numpy.dstack stacked no arrays");
        }
    }
    return nullptr;
}

PyObject* raiseReshapeError(std::int64_t count, std::int64_t rows, std::int64_t columns) {
    PyRef values = newArray(count, ArrayType::float32);
    if (values) {
        // "((LL))" passes one tuple argument, so 6 values reshaped to (4, 2) make NumPy raise its
        // ValueError.
        PyRef reshaped(PyObject_CallMethod(values.get(), "reshape", "((LL))", static_cast<long long>(rows),
                                           static_cast<long long>(columns)));
        if (reshaped) {
            PyErr_SetString(PyExc_SystemError, "korvex: a trace map of the wrong size was reshaped");
        }
    }
    return nullptr;
}

PyRef numpyLinspace(PyObject* first, PyObject* last, PyObject* count) {
    PyObject* args[3] = {first, last, count};
    return PyRef(PyObject_Vectorcall(moduleState().numpyLinspace.get(), args, 3, nullptr));
}

bool BufferView::acquire(PyObject* object) {
    // A read-only or non-contiguous object fails here, and held_ stays false, so the destructor
    // releases only a view that was taken.
    if (PyObject_GetBuffer(object, &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
        return false;
    }
    held_ = true;
    return true;
}

}  // namespace korvex
