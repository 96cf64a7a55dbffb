#!/usr/bin/env bash
# The descriptors each emulated device serves in sysfs, where libusb reads them,
# byte for byte: a unit with its IDs, the default IDs, and the hubs above a
# located unit (the root hub and one below it).
set -euo pipefail
virtual_usb=$1

# The unit: device (IDs at bytes 8 to 11, little-endian), configuration,
# interface 0 of vendor class, bulk OUT 0x02 and bulk IN 0x81 of 64 bytes.
unit() {
  printf '%s' 1201000200000040 "$1" 000101020301 090220000101008032 0904000002ff000000 \
    07050202400000 07058102400000
}
# A high-speed hub: class 9, IDs 1d6b:0002, one interface, interrupt IN 0x81.
hub=$(printf '%s' 12010002090001406b1d0200000100000001 09021900010100e000 090400000109000000 0705810304000c)

expected=$(printf '%s\n' "/sys/devices/usb2/2-3/2-3.1 $(unit 3412cdab)" "/sys/devices/usb2/2-3 $hub" \
  "/sys/devices/usb2 $hub" "/sys/devices/usb1 $(unit ff2d01d5)")
# shellcheck disable=SC2016 # expanded by the shell inside the testbed
got=$("$virtual_usb" --unit ids=1234:abcd,location=2-3.1 --unit serial=A -- sh -c '
  for device in /sys/devices/usb2/2-3/2-3.1 /sys/devices/usb2/2-3 /sys/devices/usb2 /sys/devices/usb1; do
    printf "%s %s\n" "$device" "$(od -An -v -tx1 "$device/descriptors" | tr -d " \n")"
  done')
if [ "$got" != "$expected" ]; then
  printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$got"
  exit 1
fi
