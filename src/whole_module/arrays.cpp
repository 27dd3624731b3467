// The vector owner type and the arrays made over its memory by numpy.ndarray(shape, dtype, buffer).
#include "whole_module/arrays.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace korvex {

namespace {

// A moved-in vector of any element type, as the owner holds it.
struct Held {
    virtual ~Held() = default;
    void* data = nullptr;
    std::size_t bytes = 0;
};

template <typename Vector>
struct HeldVector final : Held {
    using T = typename Vector::value_type;
    explicit HeldVector(Vector&& moved) : values(std::move(moved)) {
        // An empty vector may have no memory at all; a buffer wants an address all the same.
        static T none{};
        data = values.empty() ? static_cast<void*>(&none) : static_cast<void*>(values.data());
        bytes = values.size() * sizeof(T);
    }
    Vector values;
};

// Large buffers of arrays that went away, kept by the thread that dropped them for its next array
// of about that size. Why: a fresh buffer of hundreds of kilobytes costs a page fault per 4 KB page
// where the allocator gave the last one back to the system, and it does for the x of a spectrum
// of 30000 points read file after file: 2 x 58 faults a file, 300 us of a 450 us read, measured on
// one of the real files, against 0 faults with the buffers kept.
class BufferPool {
public:
    BufferPool() = default;
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;
    ~BufferPool() {
        for (std::size_t i = 0; i < count_; ++i) {
            ::operator delete(kept_[i].data);
        }
        gone = true;
    }

    // A kept buffer of at least `bytes` and at most twice that, else new memory (null for none),
    // and its capacity.
    void* take(std::size_t bytes, std::size_t& capacity) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (kept_[i].capacity >= bytes && kept_[i].capacity / 2 <= bytes) {
                const Kept found = kept_[i];
                kept_[i] = kept_[--count_];
                total_ -= found.capacity;
                capacity = found.capacity;
                return found.data;
            }
        }
        capacity = bytes;
        return ::operator new(bytes == 0 ? 1 : bytes, std::nothrow);
    }

    // Keeps a buffer from take() for a later one, or frees it when the pool is full.
    void give(void* data, std::size_t capacity) {
        if (capacity >= pooledFrom && count_ < kept_.size() && total_ + capacity <= keptAtMost) {
            kept_[count_++] = {data, capacity};
            total_ += capacity;
            return;
        }
        ::operator delete(data);
    }

    // Set when the thread's pool is destroyed at its exit; an array dropped after that frees its own.
    static thread_local bool gone;

    // Smaller buffers are the allocator's own business: it keeps them without faults.
    static constexpr std::size_t pooledFrom = std::size_t{64} << 10;

private:
    static constexpr std::size_t keptAtMost = std::size_t{8} << 20;
    struct Kept {
        void* data = nullptr;
        std::size_t capacity = 0;
    };
    std::array<Kept, 8> kept_{};
    std::size_t count_ = 0;
    std::size_t total_ = 0;
};

thread_local bool BufferPool::gone = false;

BufferPool& threadPool() {
    thread_local BufferPool pool;
    return pool;
}

struct HeldPooled final : Held {
    HeldPooled(void* memory, std::size_t wanted, std::size_t kept) : capacity(kept) {
        data = memory;
        bytes = wanted;
    }
    ~HeldPooled() override {
        if (BufferPool::gone) {
            ::operator delete(data);
        } else {
            threadPool().give(data, capacity);
        }
    }
    std::size_t capacity;
};

struct VectorOwner {
    PyObject_HEAD
    Held* held;
};

int getBuffer(PyObject* self, Py_buffer* view, int flags) {
    const Held* held = reinterpret_cast<VectorOwner*>(self)->held;
    return PyBuffer_FillInfo(view, self, held->data, static_cast<Py_ssize_t>(held->bytes), 0, flags);
}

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

PyType_Spec vectorOwnerSpec = {
    "korvex_tools._whole.VectorOwner",
    sizeof(VectorOwner),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    vectorOwnerSlots,
};

PyObject* dtypeOf(const WholeState& state, ElementType type) {
    return state.dtypes[static_cast<std::size_t>(type)].get();
}

// An array of `shape` and `type` over the memory that `held` owns (the owner takes it over).
PyRef arrayOverHeld(const WholeState& state, std::unique_ptr<Held> held, std::initializer_list<std::int64_t> shape,
                    ElementType type) {
    PyRef dimensions(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    if (!dimensions) {
        return PyRef();
    }
    Py_ssize_t i = 0;
    for (const std::int64_t length : shape) {
        PyObject* item = PyLong_FromLongLong(length);
        if (item == nullptr) {
            return PyRef();
        }
        PyTuple_SET_ITEM(dimensions.get(), i++, item);
    }
    auto* typeObject = reinterpret_cast<PyTypeObject*>(state.vectorOwnerType.get());
    PyRef owner(typeObject->tp_alloc(typeObject, 0));
    if (!owner) {
        return PyRef();
    }
    reinterpret_cast<VectorOwner*>(owner.get())->held = held.release();
    PyObject* args[3] = {dimensions.get(), dtypeOf(state, type), owner.get()};
    return PyRef(PyObject_Vectorcall(state.ndarray.get(), args, 3, nullptr));
}

template <typename Vector>
PyRef arrayOver(const WholeState& state, Vector&& values, std::initializer_list<std::int64_t> shape,
                ElementType type) {
    std::unique_ptr<Held> held(new (std::nothrow) HeldVector<Vector>(std::move(values)));
    if (!held) {
        return PyRef(PyErr_NoMemory());
    }
    return arrayOverHeld(state, std::move(held), shape, type);
}

}  // namespace

PyRef pooledFloat64Array(const WholeState& state, std::int64_t count, std::span<double>& values) {
    const std::size_t wanted = static_cast<std::size_t>(count) * sizeof(double);
    std::size_t capacity = 0;
    void* memory = BufferPool::gone ? ::operator new(wanted == 0 ? 1 : wanted, std::nothrow)
                                    : threadPool().take(wanted, capacity);
    if (memory == nullptr) {
        return PyRef(PyErr_NoMemory());
    }
    std::unique_ptr<Held> held(new (std::nothrow) HeldPooled(memory, wanted, BufferPool::gone ? wanted : capacity));
    if (!held) {
        ::operator delete(memory);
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
