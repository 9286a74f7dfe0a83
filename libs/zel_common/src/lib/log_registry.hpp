// The writers the facade hands records to: the installed file logger and any capture sinks.
#pragma once

#include <string_view>

#include "zel_common/log.hpp"
#include "zel_common/log_file.hpp"

namespace zel_common::log::detail {

struct RecordView {
    Level level;
    std::string_view target;
    const char* file;  // may be null
    unsigned line;
    std::string_view message;
    std::string_view formatted;  // the whole line, without its line end
    SystemTime time;
};

class Sink {
  public:
    virtual ~Sink() = default;
    virtual bool accepts(Level level, std::string_view target) const = 0;
    virtual Level max_level() const = 0;
    // Called with the registry's read lock held: attach and detach wait for it.
    virtual void consume(const RecordView& record) = 0;
};

void attach(Sink* sink);
void detach(Sink* sink);

}  // namespace zel_common::log::detail
