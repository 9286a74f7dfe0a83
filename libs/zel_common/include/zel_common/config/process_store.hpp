// The configuration store's process-wide values (CONFIG_STORE, CONFIG2_STORE, ...) and the
// rest of this library's process-wide state: the holders of base/process_store.hpp, whose
// broken invariant ends the process through fatal(), so that it is logged first.
#pragma once

#include "base/process_store.hpp"
#include "zel_common/fatal.hpp"

namespace zel_common::config {

struct FatalOnReentry {
    [[noreturn]] static void report(const char* what) { fatal("zel_common::config", what); }
};

template <class T>
using ProcessStore = base::ProcessStore<T, FatalOnReentry>;
template <class T>
using ProcessObject = base::ProcessObject<T, FatalOnReentry>;

}  // namespace zel_common::config
