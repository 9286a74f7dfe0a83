// The agent's side of the active-session question, on one accepted connection.
#pragma once

namespace lumavane_test {

// Reads one message and, when it is the active-session question, answers it with `idle`.
void answer_active_session_question(int fd, bool idle);

}  // namespace lumavane_test
