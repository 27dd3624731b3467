// Turning the core's typed failures into the interpreter's exceptions and unraisable reports, for both bindings.
#pragma once

#include "glue/py_ref.hpp"

#include <array>
#include <span>

#include "format/readers.hpp"
#include "format/result.hpp"

namespace korvex {

namespace texts {
inline constexpr const char* notOpusFile = "Can't process a non-Opus file";
}  // namespace texts

// The objects that raiseError and reportFailedReads raise and report with: struct.error and the
// context texts of the unraisable reports. Each binding makes them at its start-up, in the
// interpreter that imports it, and keeps them in its module state.
struct ErrorObjects {
    PyRef structError;
    std::array<PyRef, 3> readerContexts;  // "korvex.readInt", "korvex.readShort", "korvex.readDouble"
};

// Fills `objects`; false with the exception set when a part cannot be made.
bool makeErrorObjects(ErrorObjects& objects);

namespace detail {
extern constinit thread_local const ErrorObjects* callErrorObjects;
}  // namespace detail

// Makes `objects` the ones that errors of the call in progress on this thread use while the object
// lives, then gives back the ones before it: a call made inside the call, by Python code it runs,
// may be another module's or another binding's.
class ErrorObjectsInUse {
public:
    explicit ErrorObjectsInUse(const ErrorObjects& objects) noexcept : previous_(detail::callErrorObjects) {
        detail::callErrorObjects = &objects;
    }
    ErrorObjectsInUse(const ErrorObjectsInUse&) = delete;
    ErrorObjectsInUse& operator=(const ErrorObjectsInUse&) = delete;
    ~ErrorObjectsInUse() {
        detail::callErrorObjects = previous_;
    }

private:
    const ErrorObjects* previous_;
};

// With the objects of an ErrorObjectsInUse on this thread:

// Sets the exception for `error`; `filename` (may be null) is named by OSErrors. Returns nullptr.
// An interrupted read raises what the signal handler raised, kept by keepInterruption.
PyObject* raiseError(const Error& error, PyObject* filename);

// With the GIL and an exception set: takes it off the thread, as an object.
PyRef takeException();

// With the GIL and an exception set (a signal handler's): takes the exception off the thread and
// keeps it for the raiseError of the interrupted read, so that the interpreter can be called
// until then.
void keepInterruption();

// Passes each failed primitive read to the unraisable-exception hook, in order, with the context
// text "korvex.readInt" (or readShort, readDouble) and the error that reading the value raised.
void reportFailedReads(std::span<const ReadReport> reports);

}  // namespace korvex
