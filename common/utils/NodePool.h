// An allocator for node containers (std::list) that keeps freed single nodes
// in a per-thread free list and hands them out again, so that lists built and
// dropped once per log entry cost no allocator calls once warm.
#pragma once

#include <cstddef>
#include <new>

namespace misc
{
namespace detail
{
// The free nodes of one size on one thread; at most kMaxKept are kept.
template <size_t Size>
class NodeFreeList
{
public:
    static constexpr size_t kMaxKept = 4096;

    ~NodeFreeList()
    {
        while (_head != nullptr) {
            Link* next = _head->next;
            ::operator delete(static_cast<void*>(_head));
            _head = next;
        }
        // Nodes freed by objects destroyed after this list go straight back.
        _kept = kMaxKept;
    }

    void* Take()
    {
        if (_head == nullptr)
            return ::operator new(Size);
        Link* link = _head;
        _head = link->next;
        --_kept;
        return link;
    }

    void Give(void* p)
    {
        if (_kept >= kMaxKept) {
            ::operator delete(p);
            return;
        }
        Link* link = static_cast<Link*>(p);
        link->next = _head;
        _head = link;
        ++_kept;
    }

    static NodeFreeList& ForThisThread()
    {
        thread_local NodeFreeList list;
        return list;
    }

private:
    struct Link
    {
        Link* next;
    };
    static_assert(Size >= sizeof(Link), "a node must hold a link");

    Link* _head = nullptr;
    size_t _kept = 0;
};

// Sanitizer builds allocate every node afresh so that use after free stays visible.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoolNodes = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPoolNodes = false;
#else
constexpr bool kPoolNodes = true;
#endif
#else
constexpr bool kPoolNodes = true;
#endif
} // namespace detail

// Stateless: any two compare equal, so lists splice freely. A node freed on
// another thread joins that thread's free list.
template <typename T>
class NodePoolAllocator
{
public:
    using value_type = T;

    NodePoolAllocator() noexcept = default;
    template <typename U>
    NodePoolAllocator(const NodePoolAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t n)
    {
        if (detail::kPoolNodes && n == 1)
            return static_cast<T*>(detail::NodeFreeList<Rounded()>::ForThisThread().Take());
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, size_t n) noexcept
    {
        if (detail::kPoolNodes && n == 1)
            detail::NodeFreeList<Rounded()>::ForThisThread().Give(p);
        else
            ::operator delete(static_cast<void*>(p));
    }

    template <typename U>
    bool operator==(const NodePoolAllocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const NodePoolAllocator<U>&) const noexcept
    {
        return false;
    }

private:
    static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned nodes are not pooled");
    // Node types of one size share a free list.
    static constexpr size_t Rounded() { return (sizeof(T) + 15) / 16 * 16; }
};
} // namespace misc
