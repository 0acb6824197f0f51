#!/usr/bin/env bash
# Prepares the guest machine of the real-driver tests in OUT (the build's realdev folder):
#   OUT/vmlinuz          the kernel of the distribution's current kernel package
#   OUT/base.cpio.gz     busybox, the serial and USB driver modules, the built programs with
#                        their libraries and the code page 932 converter, and the guest's init
#                        (each case adds its scenario and the scenario helpers, guest/lib.sh)
#   OUT/accel            "kvm" when a guest boots under KVM here, else "tcg"
# The kernel package is downloaded once and kept in the cache folder
# (FWRITER_REALDEV_CACHE, default ~/.cache/fwriter-realdev), unpacked there, never installed.
# Usage: prepare.sh BIN_DIR OUT
set -euo pipefail
bin_dir=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
cache=${FWRITER_REALDEV_CACHE:-${HOME:-/root}/.cache/fwriter-realdev}

# The modules, in the order they load: the virtio console carries the guest's console and the
# control channel, so that the 8250 driver's only port is the one under test.
modules=(virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio_console
         usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio)

for tool in qemu-system-x86_64 busybox apt-get dpkg; do
  command -v "$tool" >/dev/null || { echo "prepare: $tool is missing (tools/run-tests installs it)" >&2; exit 1; }
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# The package that linux-image-amd64 depends on: the distribution's current kernel. A machine
# whose package lists were cleared knows it after an update.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}
package=$(kernel_package)
if [ -z "$package" ]; then
  $sudo apt-get update -qq
  package=$(kernel_package)
fi
[ -n "$package" ] || { echo "prepare: no kernel package behind linux-image-amd64 (apt-get update?)" >&2; exit 1; }
kernel_dir=$cache/$package
if [ ! -f "$kernel_dir/complete" ]; then
  echo "prepare: fetching $package into $cache"
  rm -rf "$kernel_dir" "$cache/unpack"
  mkdir -p "$cache/unpack" "$kernel_dir/modules"
  (cd "$cache/unpack" && apt-get download "$package" >/dev/null 2>&1) ||
    (cd "$cache/unpack" && $sudo apt-get update -qq && apt-get download "$package" >/dev/null)
  dpkg -x "$cache"/unpack/*.deb "$cache/unpack/root"
  cp "$cache"/unpack/root/boot/vmlinuz-* "$kernel_dir/vmlinuz"
  for m in "${modules[@]}"; do
    found=$(find "$cache/unpack/root/lib/modules" -name "$m.ko" | head -n 1)
    [ -n "$found" ] || { echo "prepare: $package has no module $m" >&2; exit 1; }
    cp "$found" "$kernel_dir/modules/"
  done
  rm -rf "$cache/unpack"
  touch "$kernel_dir/complete"
fi

mkdir -p "$out"
root=$out/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,work,lib/modules}
cp "$(command -v busybox)" "$root/bin/busybox"
for m in "${modules[@]}"; do cp "$kernel_dir/modules/$m.ko" "$root/lib/modules/"; done
printf '%s\n' "${modules[@]}" > "$root/lib/modules/order"
cp "$here/guest/init" "$root/init"
chmod 755 "$root/init"

# The programs, each shared library they load at the path the loader looks for it, and the
# converter the console's text needs.
programs=(fwriter13 fwriter12 fwriterk hhwriter)
libs=()
for p in "${programs[@]}"; do
  cp "$bin_dir/$p" "$root/bin/"
  while read -r lib; do libs+=("$lib"); done < <(ldd "$bin_dir/$p" | awk '/=> \// {print $3} /^\t\/lib/ {print $1}')
done
for lib in $(printf '%s\n' "${libs[@]}" | sort -u); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
gconv=$(dirname "$(find /usr/lib /usr/lib64 -name CP932.so -path '*gconv*' 2>/dev/null | head -n 1)")
[ -d "$gconv" ] || { echo "prepare: no CP932 converter found" >&2; exit 1; }
mkdir -p "$root$gconv"
cp -r "$gconv"/gconv-modules* "$gconv/CP932.so" "$root$gconv/"

(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 > "$out/base.cpio.gz.new"
mv "$out/base.cpio.gz.new" "$out/base.cpio.gz"
cp "$kernel_dir/vmlinuz" "$out/vmlinuz"
rm -rf "$root"

# KVM where it works: a guest that does not report ready within a few seconds under KVM is
# taken to hang there, and the tests run under TCG.
accel=tcg
if [ -w /dev/kvm ]; then
  probe=$(mktemp -d)
  timeout 20 qemu-system-x86_64 -accel kvm -m 256 -display none -nodefaults -no-reboot \
    -kernel "$out/vmlinuz" -initrd "$out/base.cpio.gz" -append "quiet fwprobe=1" \
    -device virtio-serial-pci -chardev file,id=ctl,path="$probe/ctl" -device virtserialport,chardev=ctl,name=ctl \
    >/dev/null 2>&1 &
  qemu=$!
  for _ in $(seq 1 80); do
    grep -q '^@ready' "$probe/ctl" 2>/dev/null && { accel=kvm; break; }
    sleep 0.1
  done
  kill "$qemu" 2>/dev/null || true
  wait "$qemu" 2>/dev/null || true
  rm -rf "$probe"
fi
echo "$accel" > "$out/accel"
echo "prepare: $package, $(du -h "$out/base.cpio.gz" | cut -f1) image, accel $accel"
