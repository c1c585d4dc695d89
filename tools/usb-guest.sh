#!/usr/bin/env bash
# Builds the small Linux guest that the USB tests boot under qemu: Debian's
# kernel (linux-image-amd64) and an initramfs of busybox-static, the kernel's
# USB host, storage, HID, serial and FAT modules, and lsusb with its libraries.
#
#   tools/usb-guest.sh OUTDIR     -> OUTDIR/vmlinuz, OUTDIR/initrd.img
#
# The guest's /init mounts the pseudo file systems, loads the modules, runs
# the script named by vxtest=PATH on the kernel command line (an extra cpio
# appended to the initrd brings it) and prints "VXTEST-RC=<status>" on the
# serial console before it powers off. The image is padded to 512 bytes so a
# test's cpio can be appended as it is. Nothing is rebuilt while OUTDIR/stamp
# matches the kernel and this script.
set -euo pipefail

out=${1:?usage: usb-guest.sh OUTDIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)

kernel=$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$kernel" ]; then
  # Not installed as a kernel: take it from the package's .deb.
  deb=$(ls -1 /var/cache/apt/archives/linux-image-*-amd64_*.deb 2>/dev/null | sort -V | tail -n 1 || true)
  [ -n "$deb" ] || { echo "usb-guest: no /boot/vmlinuz-* and no linux-image .deb (tools/install-deps.sh)" >&2; exit 1; }
  rm -rf "$out/deb" && dpkg-deb -x "$deb" "$out/deb"
  kernel=$(ls -1 "$out"/deb/boot/vmlinuz-* | tail -n 1)
  moddir_root="$out/deb/lib/modules"
else
  moddir_root=/lib/modules
fi
version=${kernel##*/vmlinuz-}
moddir="$moddir_root/$version"
[ -d "$moddir" ] || { echo "usb-guest: no modules for $version" >&2; exit 1; }
[ -x /bin/busybox ] || { echo "usb-guest: busybox-static is not installed" >&2; exit 1; }

stamp="$version $(sha256sum "$0" | cut -d' ' -f1)"
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ] && [ -f "$out/initrd.img" ]; then
  exit 0
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,mnt,lib/modules,usr/bin,etc}
cp /bin/busybox "$root/bin/busybox"
for applet in $(/bin/busybox --list); do
  [ "$applet" = busybox ] || ln -sf busybox "$root/bin/$applet"
done

# lsusb and the shared libraries it needs, at the paths the loader looks.
if [ -x /usr/bin/lsusb ]; then
  cp /usr/bin/lsusb "$root/usr/bin/lsusb"
  for lib in $(ldd /usr/bin/lsusb | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
fi

# The modules and what they depend on, in load order (modules.dep lists a
# module's dependencies after it).
wanted="xhci-pci usbhid hid-generic evdev usb-storage sd_mod vfat nls_cp437 nls_utf8 nls_iso8859-1 usbserial cdc-acm"
declare -A seen=()
order=()
add() {
  local path=$1
  [ -n "${seen[$path]:-}" ] && return
  seen[$path]=1
  local deps
  deps=$(grep -E "^(kernel/)?${path}:" "$moddir/modules.dep" | cut -d: -f2 || true)
  for d in $deps; do add "$d"; done
  order+=("$path")
}
for m in $wanted; do
  rel=$(grep -E "/${m//-/[-_]}\.ko(\.[a-z]+)?:" "$moddir/modules.dep" | head -n 1 | cut -d: -f1 || true)
  [ -n "$rel" ] || { echo "usb-guest: module $m not found" >&2; exit 1; }
  add "$rel"
done
: > "$root/etc/modules"
for rel in "${order[@]}"; do
  name=$(basename "$rel")
  case "$name" in
    *.ko) cp "$moddir/$rel" "$root/lib/modules/$name" ;;
    *.ko.xz) xz -dc "$moddir/$rel" > "$root/lib/modules/${name%.xz}"; name=${name%.xz} ;;
    *.ko.zst) zstd -dcq "$moddir/$rel" > "$root/lib/modules/${name%.zst}"; name=${name%.zst} ;;
  esac
  # usbserial is loaded by the test script, with the ids it binds.
  [ "$name" = usbserial.ko ] || echo "$name" >> "$root/etc/modules"
done

cat > "$root/init" <<'EOF'
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
echo "vxtest: init"
while read -r m; do insmod "/lib/modules/$m" 2>/dev/null; done < /etc/modules
script=
for arg in $(cat /proc/cmdline); do
  case "$arg" in vxtest=*) script=${arg#vxtest=} ;; esac
done
rc=127
if [ -n "$script" ] && [ -f "$script" ]; then
  sh "$script"
  rc=$?
else
  echo "vxtest: no test script ($script)"
fi
echo "VXTEST-RC=$rc"
poweroff -f
EOF
chmod +x "$root/init"

(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$out/initrd.img.new"
# Padded to 512 bytes, so that a test's own cpio can simply be appended.
size=$(stat -c %s "$out/initrd.img.new")
truncate -s $(( (size + 511) / 512 * 512 )) "$out/initrd.img.new"
cp "$kernel" "$out/vmlinuz"
mv "$out/initrd.img.new" "$out/initrd.img"
echo "$stamp" > "$out/stamp"
