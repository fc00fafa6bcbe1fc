# shellcheck shell=bash
# Sourced by the scripts that start a private session bus: the services that
# bus starts (the document portal, the accessibility bus, dconf, gvfs) write
# into the home they see, so the whole session gets a scratch one, removed
# when the script ends. Call it after anything that needs the real home (the
# build's compiler cache).
scratch_session() {
  scratch_session_dir=$(mktemp -d "${TMPDIR:-/tmp}/brumlet-session.XXXXXX")
  mkdir -p "$scratch_session_dir/home"
  export HOME=$scratch_session_dir/home
  unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_RUNTIME_DIR
  trap 'rm -rf "$scratch_session_dir"' EXIT
}
