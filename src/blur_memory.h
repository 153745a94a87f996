// Scratch and result memory shared by the blur kernels: aligned scratch of
// doubles and the huge-page hint for a large result.
#ifndef QUILVANE_BLUR_MEMORY_H
#define QUILVANE_BLUR_MEMORY_H

#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// Aligned scratch of doubles, freed with the owning vector.
inline double* alignedDoubles(std::vector<double>& owner, int64_t count) {
    owner.resize(static_cast<size_t>(count) + 8);
    const uintptr_t address = reinterpret_cast<uintptr_t>(owner.data());
    const uintptr_t aligned = (address + 63u) & ~static_cast<uintptr_t>(63u);
    return reinterpret_cast<double*>(aligned);
}

// A large result is fresh memory that the blur touches for the first time;
// faulting it in 4 KiB at a time costs about as much as a small blur, so the
// kernel is asked to back it with huge pages where it can. Only a hint: it
// changes no value and its failure is ignored.
inline void adviseHugePages(double* data, int64_t count) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t huge = uintptr_t(1) << 21;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t end = begin + static_cast<uintptr_t>(count) * sizeof(double);
    const uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const uintptr_t last = end & ~(huge - 1);
    if (last > first && last - first >= 2 * huge) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)count;
#endif
}

}  // namespace

#endif
