#!/bin/sh
# Removes an installation of zel3core: ends the user's running service,
# removes the files the installation wrote (listed in uninstall.manifest
# beside this script, the installation prefix on its first line), then the
# folders that are left empty, and the user's start-at-login entry. With
# --purge also the user's data folder; the system files (udev rules and the
# modules-load entry) only when run as root.
#
# Only what the installation wrote goes: a manifest line outside the prefix
# is reported and skipped, symbolic links are removed as links and never
# followed, and folders are removed only when empty, so files of others
# under the prefix stay with their folders.
#
# Exit status: 0 when everything listed is gone, 1 when something could not
# be removed or was refused, 2 for a usage error or when nothing was
# confirmed.
set -u

unit_name=zel3core.service
autostart_name=zel3core.desktop
# The system files live at fixed paths; ZEL_SYSTEM_ROOT moves them under
# another root (for tests of this script).
system_root=${ZEL_SYSTEM_ROOT:-}
udev_rules="$system_root/etc/udev/rules.d/70-zel-hid.rules"
modules_load="$system_root/etc/modules-load.d/zel3.conf"

usage() {
  cat <<'EOF'
Usage: ZELNextUninstaller [--yes] [--dry-run] [--purge]
Removes zel3core and the files its installation wrote.
  --yes      do not ask for confirmation
  --dry-run  only list what would be removed
  --purge    also remove the user's data folder (asks once more without --yes)
EOF
}

say() { printf '%s\n' "$*"; }
warn() { printf '%s\n' "$*" >&2; }
die() {
  warn "$*"
  exit 1
}

yes=0
dry_run=0
purge=0
for argument in "$@"; do
  case $argument in
    --yes | -y) yes=1 ;;
    --dry-run | -n) dry_run=1 ;;
    --purge) purge=1 ;;
    --help | -h)
      usage
      exit 0
      ;;
    *)
      warn "Unknown option: $argument"
      usage >&2
      exit 2
      ;;
  esac
done

# An absolute path with "." and ".." resolved by name (no link is
# followed) and repeated slashes folded.
normalize_awk='
  function normalize(path,    n, parts, depth, kept, i, p, s) {
    n = split(path, parts, "/"); depth = 0
    for (i = 1; i <= n; i++) {
      p = parts[i]
      if (p == "" || p == ".") continue
      if (p == "..") { if (depth > 0) depth--; continue }
      kept[++depth] = p
    }
    s = ""
    for (i = 1; i <= depth; i++) s = s "/" kept[i]
    return s == "" ? "/" : s
  }'
normalize() {
  printf '%s\n' "$1" | awk "$normalize_awk"' { print normalize($0) }'
}

# Owned by root or the user and not writable by group or others.
trusted() {
  owner_mode=$(stat -c '%u %a' -- "$1" 2>/dev/null) || return 1
  owner=${owner_mode% *}
  mode=${owner_mode#* }
  [ "$owner" = 0 ] || [ "$owner" = "$uid" ] || return 1
  [ $((0$mode & 022)) -eq 0 ]
}

# True when a folder between the prefix and the path is a symbolic link:
# removing through it would remove something outside the prefix.
through_link() {
  rest=${1#"$prefix"/}
  dir=$prefix
  while :; do
    case $rest in
      */*) ;;
      *) return 1 ;;
    esac
    dir=$dir/${rest%%/*}
    rest=${rest#*/}
    [ -L "$dir" ] && return 0
  done
}

# Asks on the terminal; true for an answer that begins with y or Y.
confirm() {
  printf '%s [y/N] ' "$1"
  IFS= read -r answer || return 1
  case $answer in
    [yY]*) return 0 ;;
    *) return 1 ;;
  esac
}

uid=$(id -u)
here=$(dirname -- "$0")
manifest=$here/uninstall.manifest

# ---- The manifest -------------------------------------------------------

if [ ! -e "$manifest" ] && [ ! -L "$manifest" ]; then
  die "Uninstall manifest not found: $manifest"
fi
if [ -L "$manifest" ] || [ ! -f "$manifest" ] || ! trusted "$manifest"; then
  die "Refusing to use uninstall manifest with unsafe permissions: $manifest"
fi
IFS= read -r prefix <"$manifest" || [ -n "${prefix:-}" ] || die "The uninstall manifest is empty: $manifest"
case $prefix in
  /*) ;;
  *) die "The uninstall manifest does not begin with an absolute installation prefix: $manifest" ;;
esac
prefix=$(normalize "$prefix")
[ "$prefix" != / ] || die "Refusing to uninstall: the manifest names / as the installation prefix"

# The plan: files to remove, and the folders that may be left empty.
files=
folders=
refused=0
# Each listed line as two: its normalized path (empty when it is not
# absolute), then the line as written.
listed=$(awk "$normalize_awk"'
  NR > 1 && length($0) { print (substr($0, 1, 1) == "/" ? normalize($0) : ""); print }' "$manifest")
while IFS= read -r path && IFS= read -r line; do
  if [ -z "$path" ]; then
    warn "Skipping manifest line (not an absolute path): $line"
    refused=1
    continue
  fi
  # The system files have a step of their own.
  if [ "$path" = "$udev_rules" ] || [ "$path" = "$modules_load" ]; then continue; fi
  case $path in
    "$prefix"/*) ;;
    *)
      warn "Skipping manifest line outside the installation prefix $prefix: $line"
      refused=1
      continue
      ;;
  esac
  if through_link "$path"; then
    warn "Skipping manifest line that leads through a symbolic link: $line"
    refused=1
    continue
  fi
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    warn "Skipping manifest line that names a folder: $line"
    refused=1
    continue
  fi
  files="$files$path
"
  dir=${path%/*}
  while [ "$dir" != "$prefix" ]; do
    folders="$folders$dir
"
    dir=${dir%/*}
  done
done <<EOF
$listed
EOF
folders="$folders$prefix
"

# ---- The user's files outside the prefix -------------------------------------

autostart=
config_home=${XDG_CONFIG_HOME:-}
case $config_home in
  /*) ;;
  *) config_home=${HOME:+$HOME/.config} ;;
esac
if [ -n "$config_home" ]; then
  candidate=$config_home/autostart/$autostart_name
  # Only this installation's entry: another installation keeps its own.
  if [ -f "$candidate" ] && grep -qF -- "$prefix/" "$candidate"; then autostart=$candidate; fi
fi

data=
if [ "$purge" = 1 ]; then
  if [ -n "${APP_DATA_PATH:-}" ]; then
    data=$APP_DATA_PATH
  else
    data_home=${XDG_DATA_HOME:-}
    case $data_home in
      /*) ;;
      *) data_home=${HOME:+$HOME/.local/share} ;;
    esac
    data=${data_home:+$data_home/zel3core}
  fi
  case $data in
    /*) data=$(normalize "$data") ;;
    *) die "Refusing to purge: the data folder is not an absolute path: '$data'" ;;
  esac
  case $data in
    /*/*) ;;
    *) die "Refusing to purge the top-level folder $data" ;;
  esac
  if [ -n "${HOME:-}" ] && [ "$data" = "$(normalize "$HOME")" ]; then die "Refusing to purge the home folder $data"; fi
  case $prefix/ in
    "$data"/*) die "Refusing to purge $data: the installation lies inside it" ;;
  esac
  if [ ! -e "$data" ] && [ ! -L "$data" ]; then data=; fi
fi

# The user's running services started from this installation (a process
# whose executable is gone or that has ended has no readable exe link).
service=$prefix/bin/zel3core
# find matches the link targets itself (one process, not one per process
# of the user); its pattern needs the glob characters of the path escaped.
service_pattern=$(printf '%s\n' "$service" | sed 's/[][*?\\]/\\&/g')
running() {
  find /proc -mindepth 2 -maxdepth 2 -name exe -user "$uid" \
    \( -lname "$service_pattern" -o -lname "$service_pattern (deleted)" \) 2>/dev/null |
    while IFS= read -r link; do
      target=$(readlink -- "$link" 2>/dev/null) || continue
      if [ "$target" = "$service" ] || [ "$target" = "$service (deleted)" ]; then
        pid=${link#/proc/}
        printf '%s\n' "${pid%/exe}"
      fi
    done
}

unit_active=0
if command -v systemctl >/dev/null 2>&1; then
  fragment=$(timeout 5 systemctl --user show --property=FragmentPath --value "$unit_name" 2>/dev/null) || fragment=
  if [ -n "$fragment" ] &&
    [ "$(readlink -f -- "$fragment")" = "$(readlink -f -- "$prefix/share/systemd/user/$unit_name")" ]; then
    unit_active=1
  fi
fi

# ---- Dry run: list only ------------------------------------------------------

if [ "$dry_run" = 1 ]; then
  say "Installation prefix: $prefix"
  [ "$unit_active" = 0 ] || say "Would stop and disable the systemd user unit $unit_name"
  for pid in $(running); do say "Would end zel3core (process $pid)"; done
  while IFS= read -r path; do
    [ -n "$path" ] || continue
    if [ -e "$path" ] || [ -L "$path" ]; then say "Would remove $path"; fi
  done <<EOF
$files
EOF
  say "Would remove the folders left empty under $prefix"
  [ -z "$autostart" ] || say "Would remove the start-at-login entry $autostart"
  [ -z "$data" ] || say "Would remove the data folder $data"
  for system_file in "$udev_rules" "$modules_load"; do
    [ ! -e "$system_file" ] || say "Would remove $system_file (as root)"
  done
  exit "$refused"
fi

# ---- Confirmation --------------------------------------------------------------

if [ "$yes" = 0 ]; then
  if [ ! -t 0 ]; then
    warn "No terminal to ask for confirmation: nothing was removed. Run with --yes to uninstall without asking."
    exit 2
  fi
  if ! confirm "Remove zel3core installed in $prefix?"; then
    say "Nothing was removed."
    exit 2
  fi
  if [ -n "$data" ] && ! confirm "Also remove all of zel3core's data in $data?"; then
    say "The data folder $data stays."
    data=
  fi
fi

status=$refused

# ---- End the running service -------------------------------------------------------

if [ "$unit_active" = 1 ]; then
  timeout 10 systemctl --user stop "$unit_name" >/dev/null 2>&1 || true
  timeout 10 systemctl --user disable "$unit_name" >/dev/null 2>&1 || true
fi
pids=$(running)
if [ -n "$pids" ]; then
  for pid in $pids; do
    say "Ending zel3core (process $pid)"
    kill -TERM "$pid" 2>/dev/null || true
  done
  waited=0
  while [ -n "$(running)" ] && [ "$waited" -lt 50 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  left=$(running)
  if [ -n "$left" ]; then
    die "zel3core did not end within 5 seconds (process $(printf '%s' "$left" | tr '\n' ' ')): nothing was removed."
  fi
fi

# ---- Remove the files, then the folders left empty -------------------------------------

while IFS= read -r path; do
  [ -n "$path" ] || continue
  if [ -e "$path" ] || [ -L "$path" ]; then
    if ! rm -f -- "$path"; then
      warn "Could not remove $path"
      status=1
    fi
  fi
done <<EOF
$files
EOF

# Deepest first, so a folder whose only content was a folder goes too.
printf '%s' "$folders" | awk -F/ 'NF { print NF "\t" $0 }' | sort -u | sort -t "$(printf '\t')" -k1,1nr |
  cut -f2- | while IFS= read -r dir; do
  if [ -d "$dir" ] && [ ! -L "$dir" ]; then rmdir -- "$dir" 2>/dev/null || true; fi
done

if [ -n "$autostart" ]; then
  rm -f -- "$autostart" || {
    warn "Could not remove $autostart"
    status=1
  }
fi

if [ -n "$data" ]; then
  say "Removing the data folder $data"
  rm -rf -- "$data" || {
    warn "Could not remove all of $data"
    status=1
  }
fi

present=
for system_file in "$udev_rules" "$modules_load"; do
  [ -e "$system_file" ] || [ -L "$system_file" ] || continue
  if [ "$uid" = 0 ]; then
    rm -f -- "$system_file" || {
      warn "Could not remove $system_file"
      status=1
    }
  else
    present="$present '$system_file'"
  fi
done
if [ -n "$present" ]; then
  say "The system files need root to be removed; run:"
  say "  sudo rm -f$present"
elif [ "$uid" = 0 ] && command -v udevadm >/dev/null 2>&1; then
  udevadm control --reload-rules >/dev/null 2>&1 || true
fi

# What the installation did not write stays, and is said: files in its own
# folders (those named zel3), and what a zel3core run with its data in the
# prefix made there.
left=
while IFS= read -r dir; do
  case $dir in
    */zel3 | */zel3/*) ;;
    *) continue ;;
  esac
  if [ ! -d "$dir" ] || [ -L "$dir" ]; then continue; fi
  for entry in "$dir"/* "$dir"/.[!.]*; do
    if [ -e "$entry" ] || [ -L "$entry" ]; then left="$left
$entry"; fi
  done
done <<EOF
$(printf '%s' "$folders" | sort -u)
EOF
for name in coreProps.json zel3core.lock externalAppIcons db Logs LaunchAgents; do
  if [ -e "$prefix/$name" ] || [ -L "$prefix/$name" ]; then left="$left
$prefix/$name"; fi
done
if [ -n "$left" ]; then
  say "Left behind (not written by the installation):"
  printf '%s\n' "$left" | sort -u | while IFS= read -r entry; do
    if [ -n "$entry" ]; then say "  $entry"; fi
  done
fi

if [ "$status" = 0 ]; then say "zel3core was removed from $prefix."; fi
exit "$status"
