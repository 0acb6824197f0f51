# What a scenario in the guest uses. The control channel to the host is file descriptor 4: the
# guest says "@event NAME" there, the host answers "@go NAME". Writers take their keys from a
# named pipe held open by a sleeping process, so that the script sends keys when the screen
# shows what it waits for, as an operator does. Every wait is bounded; a wait that runs out
# says so in /work/out/failures and returns 1.

fail() {
  echo "FAIL: $*"
  echo "$*" >> /work/out/failures
  return 1
}

tell() {
  echo "@event $*" >&4
  echo "$(cut -d' ' -f1 /proc/uptime) $*"
}

# poll_until SECONDS WHAT COMMAND...: until COMMAND succeeds, looked at every 50 ms; after SECONDS
# WHAT goes to the failures and the step fails.
poll_until() {
  limit=$(($1 * 20)) what=$2
  shift 2
  n=0
  until "$@"; do
    n=$((n + 1))
    [ $n -gt $limit ] && { fail "$what"; return 1; }
    sleep 0.05
  done
}

# await NAME [SECONDS]: until the host has said "@go NAME" (init's reader of the control channel
# leaves each word as a file in /tmp/go, so that scenarios running side by side each find theirs).
await() { poll_until "${2:-120}" "the host did not say go $1" [ -e "/tmp/go/$1" ]; }

await_device() { poll_until "$2" "no $1 within $2 s" [ -e "$1" ]; }

# count_text FILE TEXT: how often TEXT stands in FILE.
count_text() { grep -oF -- "$2" "$1" 2>/dev/null | wc -l; }

stands_times() { [ "$(count_text "$1" "$2")" -ge "$3" ]; }

# wait_text FILE TEXT [COUNT] [SECONDS]: until TEXT stands COUNT times (1) in FILE.
wait_text() {
  poll_until "${4:-60}" "\"$2\" not ${3:-1} times in ${1##*/} within ${4:-60} s" stands_times "$1" "$2" "${3:-1}"
}

# start_writer NAME PROGRAM DEVICE PARAMETER-FILE [VARIABLE=VALUE...]: the writer runs in
# /work/NAME if there is such a folder, else in /work (also its drive C), on DEVICE, its screen in out/NAME.screen, its COM1 trace in out/NAME.trace.
start_writer() {
  name=$1 program=$2 device=$3 parameters=$4
  shift 4
  mkfifo "/tmp/keys.$name"
  sleep 100000 > "/tmp/keys.$name" &
  echo $! > "/tmp/holder.$name"
  folder=/work
  [ -d "/work/$name" ] && folder=/work/$name
  (cd "$folder" && exec env FWRITER_COM1="$device" FWRITER_TRACE="/work/out/$name.trace" FWRITER_DRIVE_C="$folder" \
    "$@" "$program" "$parameters") < "/tmp/keys.$name" > "/work/out/$name.screen" 2> "/work/out/$name.err" &
  echo $! > "/tmp/pid.$name"
}

# keys NAME TEXT: TEXT (printf escapes) to the writer's standard input.
keys() { printf "$2" > "/tmp/keys.$1"; }

writer_pid() { cat "/tmp/pid.$1"; }

# running PID: the process is there and has not ended (an ended child stays a zombie until the
# shell waits for it).
running() { [ -e "/proc/$1/stat" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat"; }

# end_writer NAME [SECONDS]: waits for the writer to end (its input ends after SECONDS, 20),
# and leaves its exit status in out/NAME.status.
end_writer() {
  pid=$(writer_pid "$1")
  n=0
  while running "$pid" && [ $n -lt $((${2:-20} * 10)) ]; do sleep 0.1; n=$((n + 1)); done
  kill "$(cat "/tmp/holder.$1")" 2>/dev/null
  wait "$pid"
  status=$?
  echo "$status" > "/work/out/$1.status"
  [ $n -lt $((${2:-20} * 10)) ] || fail "$1 did not end within ${2:-20} s"
  return 0
}

# The menu shown COUNT times: the writer is back at it after its COUNT-1'th item.
wait_menu() { wait_text "/work/out/$1.screen" "Select Number" "$2" "${3:-60}"; }

# run_item NAME ITEM [SECONDS]: chooses ITEM at the menu and answers it as an operator: the
# file-name prompt of items 4 and 5 with Enter (line 70's file), the outcome with ESC; then
# waits for the menu. Item 3 (write mode) comes back to the menu by itself.
run_item() {
  screen=/work/out/$1.screen
  menus=$(count_text "$screen" "Select Number")
  waits=$(count_text "$screen" "with ESC key.)")
  prompts=$(count_text "$screen" "Full-pass)")
  keys "$1" "$2\n"
  case $2 in
    4|5)
      wait_text "$screen" "Full-pass)" $((prompts + 1)) || return 1
      keys "$1" '\n'
      # The prompt's own line names the ESC key too (in the older wording: "Return to Mene").
      wait_text "$screen" "with ESC key.)" $((waits + 2)) "${3:-180}" || return 1
      keys "$1" '\033' ;;
    3) ;;
    *)
      wait_text "$screen" "with ESC key.)" $((waits + 1)) "${3:-180}" || return 1
      keys "$1" '\033' ;;
  esac
  wait_menu "$1" $((menus + 1)) "${3:-180}"
}
