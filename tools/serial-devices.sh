# Sourced by the scripts that run tests or Wine: hides this machine's serial devices from
# everything that runs after it. /dev/ttyS0 may be the machine's own console, and a COM port
# number that reaches a device (Wine's COM1, or lumbrix without LUMBRIX_COM_DIR) would write into
# it. Each /dev/ttyS*, and any USB serial adapter (/dev/ttyUSB*, /dev/ttyACM*), is bind-mounted
# over by /dev/null; this is done only in a mount namespace of the caller's own, never in the
# machine's.
#
#   mask_serial_devices NAME   (NAME starts the messages; any doubt ends the caller with status 2)
mask_serial_devices() {
    local who=$1 tty null_device
    if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/1/ns/mnt 2>/dev/null || true)" ]; then
        echo "$who: not in a mount namespace of its own; refusing to go on" >&2
        exit 2
    fi
    null_device=$(stat -L -c %t:%T /dev/null)
    for tty in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM*; do
        [ -e "$tty" ] || continue
        mount --bind /dev/null "$tty"
        if [ "$(stat -L -c %t:%T "$tty")" != "$null_device" ]; then
            echo "$who: $tty is still a serial device; refusing to go on" >&2
            exit 2
        fi
    done
}
