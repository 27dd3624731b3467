// The vector owner type and the arrays made over its memory by numpy.ndarray(shape, dtype, buffer).
#include "whole_module/arrays.hpp"

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "extract/kept_buffers.hpp"
#include "glue/arrays.hpp"

namespace korvex {

namespace {

// A moved-in vector of any element type, as the owner holds it.
struct Held {
    // The virtual destructor lets deallocate delete any holder through a Held pointer, which runs
    // the vector's or the buffer's own cleanup.
    virtual ~Held() = default;
    void* data = nullptr;
    std::size_t bytes = 0;
};

// Owns the moved-in vector. `data` and `bytes` describe its memory, so getBuffer can export it
// without knowing the element type.
template <typename Vector>
struct HeldVector final : Held {
    using T = typename Vector::value_type;
    explicit HeldVector(Vector&& moved) : values(std::move(moved)) {
        // An empty vector may have no memory at all; a buffer wants an address all the same.
        static T none{};
        // For an empty vector, `bytes` is zero, so the shared `none` address is handed out but
        // never read through.
        data = values.empty() ? static_cast<void*>(&none) : static_cast<void*>(values.data());
        bytes = values.size() * sizeof(T);
    }
    Vector values;
};

// A buffer of takeBuffer, given back when the array goes away.
struct HeldBuffer final : Held {
    HeldBuffer(void* memory, std::size_t size) {
        data = memory;
        bytes = size;
    }
    // Gives the memory back with the same size it was taken with from takeBuffer.
    ~HeldBuffer() override { giveBuffer(data, bytes); }
};

struct VectorOwner {
    PyObject_HEAD
    Held* held;
};

// Exports the held memory as plain bytes. A readonly flag of 0 makes it writable, and the view
// keeps a reference to `self`, so the owner outlives every view.
int getBuffer(PyObject* self, Py_buffer* view, int flags) {
    const Held* held = reinterpret_cast<VectorOwner*>(self)->held;
    return PyBuffer_FillInfo(view, self, held->data, static_cast<Py_ssize_t>(held->bytes), 0, flags);
}

// The heap type is read before tp_free, because `self` is gone after that call. The instance's
// reference to its type is dropped last.
void deallocate(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<VectorOwner*>(self)->held;
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot vectorOwnerSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(getBuffer)},
    {0, nullptr},
};

// Instantiation is disallowed: owners come only from tp_alloc in arrayOverHeld, which sets `held`
// before any buffer is asked of them.
PyType_Spec vectorOwnerSpec = {
    "korvex_tools._whole.VectorOwner",
    sizeof(VectorOwner),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    vectorOwnerSlots,
};

// The index follows ElementType's order: float32 is 0, float64 is 1 and int32 is 2, matching the
// order in which the dtypes are made at start-up.
PyObject* dtypeOf(const WholeState& state, ElementType type) {
    return state.dtypes[static_cast<std::size_t>(type)].get();
}

// An array of `shape` and `type` over the memory that `held` owns (the owner takes it over).
PyRef arrayOverHeld(const WholeState& state, std::unique_ptr<Held> held, std::initializer_list<std::int64_t> shape,
                    ElementType type) {
    // If anything fails before the owner exists, the unique_ptr `held` frees the memory.
    PyRef dimensions = shapeTuple(shape);
    if (!dimensions) {
        return PyRef();
    }
    auto* typeObject = reinterpret_cast<PyTypeObject*>(state.vectorOwnerType.get());
    PyRef owner(typeObject->tp_alloc(typeObject, 0));
    if (!owner) {
        return PyRef();
    }
    // From here the owner holds the memory: if ndarray fails, dropping `owner` runs deallocate,
    // which deletes `held`.
    reinterpret_cast<VectorOwner*>(owner.get())->held = held.release();
    PyObject* args[3] = {dimensions.get(), dtypeOf(state, type), owner.get()};
    // Calls ndarray(shape, dtype, owner) positionally, and the array keeps the owner as its base.
    // For example, shape {3, 4} with float32 views 48 bytes of the held memory.
    return PyRef(PyObject_Vectorcall(state.ndarray.get(), args, 3, nullptr));
}

template <typename Vector>
PyRef arrayOver(const WholeState& state, Vector&& values, std::initializer_list<std::int64_t> shape,
                ElementType type) {
    std::unique_ptr<Held> held(new (std::nothrow) HeldVector<Vector>(std::move(values)));
    if (!held) {
        // PyErr_NoMemory sets MemoryError and returns null, so the PyRef is empty.
        return PyRef(PyErr_NoMemory());
    }
    return arrayOverHeld(state, std::move(held), shape, type);
}

}  // namespace

// Takes `count` times 8 bytes: 100 values take 800 bytes. `values` then points at unset memory
// that stays valid for as long as the returned array lives.
PyRef keptFloat64Array(const WholeState& state, std::int64_t count, std::span<double>& values) {
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(double);
    void* memory = takeBuffer(bytes);
    if (memory == nullptr) {
        return PyRef(PyErr_NoMemory());
    }
    std::unique_ptr<Held> held(new (std::nothrow) HeldBuffer(memory, bytes));
    if (!held) {
        // No HeldBuffer owns the memory yet, so it is given back here.
        giveBuffer(memory, bytes);
        return PyRef(PyErr_NoMemory());
    }
    values = std::span<double>(static_cast<double*>(memory), static_cast<std::size_t>(count));
    return arrayOverHeld(state, std::move(held), {count}, ElementType::float64);
}

PyRef makeVectorOwnerType(PyObject* module) {
    return PyRef(PyType_FromModuleAndSpec(module, &vectorOwnerSpec, nullptr));
}

PyRef arrayOf(const WholeState& state, std::vector<float>&& values, std::initializer_list<std::int64_t> shape) {
    return arrayOver(state, std::move(values), shape, ElementType::float32);
}

// Values are exported as float32, the same as std::vector<float>.
PyRef arrayOf(const WholeState& state, Values&& values, std::initializer_list<std::int64_t> shape) {
    return arrayOver(state, std::move(values), shape, ElementType::float32);
}

PyRef arrayOf(const WholeState& state, std::vector<double>&& values, std::initializer_list<std::int64_t> shape) {
    return arrayOver(state, std::move(values), shape, ElementType::float64);
}

PyRef arrayOf(const WholeState& state, std::vector<std::int32_t>&& values, std::initializer_list<std::int64_t> shape) {
    return arrayOver(state, std::move(values), shape, ElementType::int32);
}

}  // namespace korvex
