#!/usr/bin/env bash
# Installs every Debian package the build, the demo and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # firmware dependencies
  liblua5.3-dev lua5.3 libmbedtls-dev zlib1g-dev
  # gmssl binding: SM2/SM3/SM4 from OpenSSL 3
  libssl-dev
  # flashpad: LZMA SDK sources, Windows cross build
  lzma-dev mingw-w64
  # simulated zk8810 boot loader: liblzma decodes what flashpad's LZMA SDK encoder made
  liblzma-dev
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-serial socat tmux xz-utils openssl sigrok-cli
  # the DAC's WAV files measured
  sox
  # protobuf wire checks
  protobuf-compiler
  # MQTT packets against a real broker
  mosquitto
  # json benchmark: the module it is compared with
  lua-cjson
  # pin traces decoded by an independent tool
  sigrok-cli
  # FAT images (SD card model, FAT layer): mkfs.fat, fsck.fat and mtools
  dosfstools mtools
  # service task: QR decoding (libzbar); tests draw codes with qrencode, check
  # JPEG output with djpeg and measure it with ImageMagick's compare
  libzbar-dev zbar-tools qrencode libjpeg-turbo-progs imagemagick
  # built-in fonts rendered at build time (tools/mkfont) from Debian's fonts
  libfreetype-dev fonts-dejavu-core fonts-wqy-zenhei fonts-unifont fonts-urw-base35
  # QR codes on the displays; text on panel pictures read back in the tests
  libqrcodegen-dev tesseract-ocr tesseract-ocr-eng tesseract-ocr-chi-sim
  # the W5500 model's namespace network and its peers (tools/netns.sh)
  iproute2 dnsmasq-base tcpdump
  # display panel models write their glass as PNG files
  liblodepng-dev
  # protocol clients: http-parser for HTTP; servers and tools the tests start
  # themselves (mosquitto clients, lighttpd with CGI, chronyd) and lossy
  # namespace links (nftables)
  libhttp-parser-dev mosquitto-clients lighttpd lighttpd-mod-openssl chrony nftables
  # WebSocket and FTP servers for the websocket and ftp libraries' tests
  python3-websockets websocketd python3-pyftpdlib vsftpd
  # lcd library: JPEG files decoded through libjpeg-turbo's libjpeg interface
  libjpeg-dev
  # USB controller model: usbredir towards qemu, a Linux guest built from
  # Debian's kernel and busybox, usbmon captures read by tshark
  libusbredirparser-dev qemu-system-x86 linux-image-amd64 busybox-static cpio usbutils tshark
  # audio: MP3 decoding through libmpg123; tests make MP3 files with lame and
  # check them against mpg123; GNSS tests compare with gpsd fed over a pty
  libmpg123-dev mpg123 lame gpsd gpsd-clients
  # GUI toolkit: the built-in font's symbols (Font Awesome) beside DejaVu Sans,
  # and the 16-pixel font's hanzi (Droid Sans Fallback); PNG images through
  # lodepng (above), JPEG ones through libjpeg-dev (above)
  fonts-font-awesome fonts-droid-fallback
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # tshark's package asks whether non-root users may capture: answer no.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The GUI toolkit's built-in font is rendered at build time by the npm package
# lv_font_conv, run by Debian's Node.js (a Node.js already on the machine is
# kept: its own npm serves).
if ! command -v node >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq nodejs
fi
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq npm
fi
if ! command -v lv_font_conv >/dev/null 2>&1; then
  $SUDO npm install -g --no-fund --no-audit lv_font_conv@1.5.3
fi
