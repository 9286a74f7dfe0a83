#include "update_helpers/agent_answer.hpp"

namespace lumavane_test {

// Until the IPC message codec is available the agent only accepts and hangs up.
void answer_active_session_question(int, bool) {}

}  // namespace lumavane_test
