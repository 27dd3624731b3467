// The module globals that calls look up at the moment of a call.
#pragma once

#include "glue/lookup.hpp"
#include "glue/py_ref.hpp"
#include "module/names.hpp"

namespace korvex {

// The module-global `name`, looked up as Python code would look it up, or null with NameError set.
inline PyRef moduleGlobal(PyObject* module, Name name) {
    PyRef value = itemOf(PyModule_GetDict(module), nameObject(name));
    if (!value && !PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", nameText(name));
    }
    return value;
}

}  // namespace korvex
