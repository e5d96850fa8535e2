#!/usr/bin/env bash
# Installs every Debian package needed to build, test and run the proxy locally.
# Idempotent: packages already present are skipped, the package index is refreshed once.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build ccache pkg-config git
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler grpc-proto
  libyaml-cpp-dev nlohmann-json3-dev libsystemd-dev libssl-dev zlib1g-dev libcurl4-openssl-dev
  libmariadb-dev mariadb-server mariadb-client
  cyclonedds-dev cyclonedds-tools
  rosidl-generator-c-cpp librosidl-typesupport-introspection-c-cpp-dev python3-rosidl rosidl-cmake rosidl-tools librosidl-runtime-c-cpp-dev librosidl-typesupport-interface-dev
  librcutils-dev libre2-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format-16 clang-16 libclang-rt-16-dev llvm-16
  openssl util-linux iproute2 python3 python3-botocore python3-yaml python3-ruamel.yaml nodejs
  # systemd-analyze, which checks the service unit offline; systemd need not run as init.
  systemd
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
