#!/bin/sh
# A stand-in for tessardd in the app's tests, started through TESSARDD_PATH. It writes, in this
# order (each a printf format, so \r, \n and \377 work; unset means nothing):
#   FAKE_STDERR_BEFORE  to standard error
#   FAKE_DELAY          seconds to sleep first (a slow ready line)
#   FAKE_HOLD_FILE      a path: waits until it exists (a ready line the test lets out)
#   FAKE_STDOUT         to standard output (the ready line, or whatever the test wants)
#   FAKE_STDERR_AFTER   to standard error
# and then, by FAKE_END:
#   "exit N"       ends with code N
#   "signal N"     ends by signal N
#   "ignore-term"  ignores the terminate signal and waits for the end of standard input
#   (unset)        waits for the end of standard input, as tessardd does
# FAKE_PID_FILE, when set, gets the process id of the waiting process.
# Ignored before the ready line, so a stop sent as soon as it is read cannot find the signal
# still handled; an ignored signal stays ignored through the exec below.
[ "$FAKE_END" = ignore-term ] && trap '' TERM
[ -n "$FAKE_STDERR_BEFORE" ] && printf "$FAKE_STDERR_BEFORE" >&2
[ -n "$FAKE_DELAY" ] && sleep "$FAKE_DELAY"
[ -n "$FAKE_HOLD_FILE" ] && while [ ! -e "$FAKE_HOLD_FILE" ]; do sleep 0.02; done
[ -n "$FAKE_STDOUT" ] && printf "$FAKE_STDOUT"
[ -n "$FAKE_STDERR_AFTER" ] && printf "$FAKE_STDERR_AFTER" >&2
[ -n "$FAKE_PID_FILE" ] && echo $$ > "$FAKE_PID_FILE"
case "$FAKE_END" in
  exit\ *) exit "${FAKE_END#exit }" ;;
  signal\ *) kill -"${FAKE_END#signal }" $$ ;;
esac
# exec keeps the process id, so the signals reach the waiting program itself.
exec cat > /dev/null
