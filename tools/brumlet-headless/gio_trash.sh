# shellcheck shell=bash
# Sourced by the scripts that read the trash back through GIO: they fail,
# never skip, when a tool they need is missing.
need_gio_trash() {  # further tools the script needs
  local tool
  for tool in gio dbus-run-session "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "FAIL: $tool is missing (scripts/install-deps installs it)"
      exit 1
    fi
  done
  if [ ! -x /usr/libexec/gvfsd-trash ]; then
    echo "FAIL: gvfs's trash backend is missing (scripts/install-deps installs gvfs)"
    exit 1
  fi
}
