#!/usr/bin/env bash
# The package-manager sub-stages of the distribution stage: the published package installed from
# the local registry by each manager a user may have, with its default settings (only the
# registry, the cache and a folder of its own are set), as `bash managers.sh managers|lockfile|interim`.
#   - managers: npm (Node.js 20's bundled npm 10 and npm 11), pnpm 10 (isolated and hoisted),
#     yarn 1, yarn 4 (node-modules, Plug'n'Play, and Plug'n'Play with the main package kept
#     zipped) and bun, each in an empty project with its own
#     cache and HOME: exactly this machine's platform package lands (yarn 1 fetches every platform
#     tarball into its cache, and installs one), require and import work, a run gives the known
#     probabilities, and no line of the install's output is about install scripts or builds;
#   - lockfile: a lockfile made on Linux installs the macOS arm64 package with npm ci --os=darwin
#     --cpu=arm64, as a Mac teammate's would;
#   - interim: the install from the tarballs themselves that docs/installing-the-tarballs.md gives
#     for npm, pnpm and Yarn 4, as written, then the frozen install of its lockfile (and npm's
#     with --os=darwin --cpu=arm64).
# The managers come from the npm registry, pinned by managers/package-lock.json (npm ci, no
# install scripts; the bun binary is its platform package's own).
set -euo pipefail
lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$lib/common.sh"
here=$(cd "$lib/../../.." && pwd)
package="onnx-cpu-session@$DIST_VERSION"
host_target=$(node -p 'process.platform + "-" + process.arch')
host_package=$(target_field "$host_target" package)
# A line of an install's output that speaks of install scripts or builds (the managers' own words
# for a package that wants to run code at install time).
SCRIPT_WORDS='script|build|postinstall|preinstall|lifecycle|node-gyp|approve|untrusted|trusted|unplug|YN0004|YN0007'

# --- the managers, installed once per lockfile into the cache --------------------------------------
install_managers() {
  local sum dir
  sum=$(cat "$lib/managers/package.json" "$lib/managers/package-lock.json" | sha256sum | cut -c1-16)
  dir="$DIST_CACHE/package-managers/$sum"
  if [ ! -x "$dir/node_modules/@oven/bun-linux-x64/bin/bun" ] || [ ! -f "$dir/node_modules/pnpm/bin/pnpm.cjs" ]; then
    dist_log "installing the package managers (npm ci of $lib/managers) into $dir"
    rm -rf "$dir.tmp" && mkdir -p "$dir.tmp"
    cp "$lib/managers/package.json" "$lib/managers/package-lock.json" "$dir.tmp/"
    dist_quiet "$DIST_WORK/managers-ci.log" bash -c 'cd "$1" && npm ci --ignore-scripts --no-audit --no-fund' _ "$dir.tmp" || return 1
    rm -rf "$dir" && mv "$dir.tmp" "$dir"
  fi
  printf '%s\n' "$dir/node_modules"
}

# An empty project for CASE in DIR: its package.json, its HOME, and the manager's settings pointing
# at the local registry with a cache inside the project.
new_project() {
  local case=$1 dir=$2
  mkdir -p "$dir/.home"
  case "$case" in
    # Yarn adds its ES-module loader (.pnp.loader.mjs) for a project that declares "type": "module".
    yarn-4-pnp) printf '{ "name": "managers-check", "version": "1.0.0", "private": true, "type": "module" }\n' >"$dir/package.json" ;;
    # The main package kept as a zip archive: Yarn unplugs it by itself only because it holds C++
    # sources and headers, which it unpacks wherever they are.
    yarn-4-pnp-zipped)
      printf '{ "name": "managers-check", "version": "1.0.0", "private": true, "type": "module", %s }\n' \
        '"dependenciesMeta": { "onnx-cpu-session": { "unplugged": false } }' >"$dir/package.json"
      ;;
    *) printf '{ "name": "managers-check", "version": "1.0.0", "private": true }\n' >"$dir/package.json" ;;
  esac
  case "$case" in
    npm-* | pnpm-*)
      printf 'registry=%s/\ncache=%s\nstore-dir=%s\n' "$DIST_REGISTRY" "$dir/.cache" "$dir/.cache/store" >"$dir/.npmrc"
      if [ "$case" = pnpm-hoisted ]; then printf 'node-linker=hoisted\n' >>"$dir/.npmrc"; fi
      ;;
    yarn-1)
      printf 'registry "%s/"\ncache-folder "%s"\n' "$DIST_REGISTRY" "$dir/.cache" >"$dir/.yarnrc"
      ;;
    yarn-4-*)
      # The age gate holds back releases younger than a day: this package is published a moment
      # ago, so it is preapproved, as a project that depends on a fresh release of its own would.
      {
        printf 'npmRegistryServer: "%s"\nunsafeHttpWhitelist: ["127.0.0.1"]\n' "$DIST_REGISTRY"
        printf 'enableGlobalCache: false\ncacheFolder: "%s"\nenableTelemetry: false\n' "$dir/.cache"
        printf 'npmPreapprovedPackages: ["onnx-cpu-session", "onnx-cpu-session-*"]\n'
        if [ "$case" = yarn-4-node-modules ]; then printf 'nodeLinker: node-modules\n'; else printf 'nodeLinker: pnp\n'; fi
      } >"$dir/.yarnrc.yml"
      touch "$dir/yarn.lock"
      ;;
    bun)
      printf '[install]\nregistry = "%s/"\n\n[install.cache]\ndir = "%s"\n' "$DIST_REGISTRY" "$dir/.cache" >"$dir/bunfig.toml"
      ;;
  esac
}

# The command a user types for CASE, with the pinned manager.
manager_command() {
  case "$1" in
    npm-node20) printf '%s\n' node "$tools/npm-node20/bin/npm-cli.js" install "$package" ;;
    npm-11) printf '%s\n' node "$tools/npm/bin/npm-cli.js" install "$package" ;;
    pnpm-*) printf '%s\n' node "$tools/pnpm/bin/pnpm.cjs" add "$package" ;;
    yarn-1) printf '%s\n' node "$tools/yarn/bin/yarn.js" add "$package" ;;
    yarn-4-*) printf '%s\n' node "$tools/@yarnpkg/cli-dist/bin/yarn.js" add "$package" ;;
    bun) printf '%s\n' "$tools/@oven/bun-linux-x64/bin/bun" add "$package" ;;
  esac
}

# The platform packages that landed in PROJECT: on disk (folders named after a target's package,
# outside the cache), and, for Plug'n'Play, the unplugged ones. Prints their targets, or "none".
landed() {
  local dir=$1 found=() target name
  for target in $(target_keys); do
    name=$(target_field "$target" package)
    if find "$dir" -path "$dir/.cache" -prune -o -path "$dir/.home" -prune -o \
      \( -type d \( -name "$name" -o -name "$name-npm-*" \) -print \) | grep -q .; then
      found+=("$target")
    elif [ -d "$dir/.cache" ] && [ -f "$dir/.pnp.cjs" ] && find "$dir/.cache" -name "$name-npm-*.zip" | grep -q .; then
      found+=("$target (zipped)")
    fi
  done
  if [ ${#found[@]} -gt 0 ]; then printf '%s\n' "${found[*]}"; else printf 'none\n'; fi
}

# One case: install, what landed, what was said, then the user's checks.
run_case() {
  local case=$1 dir="$DIST_WORK/managers/$1" cmd start took status=0 said
  new_project "$case" "$dir"
  mapfile -t cmd < <(manager_command "$case")
  start=$(now)
  (cd "$dir" && env -u CI -u npm_config_cache -u YARN_CACHE_FOLDER HOME="$dir/.home" XDG_CONFIG_HOME="$dir/.home/.config" \
    XDG_CACHE_HOME="$dir/.home/.cache" XDG_DATA_HOME="$dir/.home/.local/share" "${cmd[@]}" >"$dir/install.log" 2>&1) || status=$?
  took=$(seconds_since "$start")
  printf 'install\t%s\t%s\t%s\n' "manager $case" "$took" "$status" >>"$DIST_TIMES"
  if [ "$status" -ne 0 ]; then
    dist_fail "$case: ${cmd[*]##*/} failed (exit $status)"
    show_log "$dir/install.log" 30
    return 0
  fi
  dist_pass "$case: installed $package in $took s"

  local got
  got=$(landed "$dir")
  if [ "$got" = "$host_target" ]; then
    dist_pass "$case: exactly $host_package landed"
  else
    dist_fail "$case: the platform packages that landed are [$got], not [$host_target]"
  fi
  if [ "$case" = yarn-1 ]; then
    local fetched
    fetched=$(find "$dir/.cache" -maxdepth 2 -type d -name 'npm-onnx-cpu-session-*-[0-9]*' | grep -c -v 'npm-onnx-cpu-session-[0-9]' || true)
    printf 'note\tyarn 1 fetched %s platform tarballs into its cache (it fetches every optional dependency) and installed one\n' "$fetched" >>"$DIST_TIMES"
    dist_log "  note [$DIST_STAGE]: yarn 1 fetched $fetched platform tarballs into its cache, installed only $host_package"
  fi
  if [[ "$case" == yarn-4-pnp* ]]; then
    if find "$dir/.yarn/unplugged" -maxdepth 1 -type d -name "$host_package-npm-*" 2>/dev/null | grep -q .; then
      dist_pass "$case: $host_package is unplugged (real files for the add-on and the engine library)"
    else
      dist_fail "$case: $host_package was left zipped"
    fi
    pnp_example "$case" "$dir"
  fi

  # yarn 1's step headers ("[4/4] Building fresh packages...") come with every install.
  said=$(sed -e "s#${DIST_WORK}[^ ]*##g" "$dir/install.log" | grep -Ev '^\[[0-9]/[0-9]\] ' | grep -Ei "$SCRIPT_WORDS" || true)
  if [ -z "$said" ]; then
    dist_pass "$case: nothing printed about install scripts or builds"
  else
    dist_fail "$case: the install printed about install scripts or builds:"
    printf '%s\n' "$said" | sed 's/^/    | /' >&2
  fi

  # The user's checks, under Plug'n'Play through yarn node (which loads the Plug'n'Play runtime),
  # with the model's bytes read through fs there, as the hosts guide says.
  cp "$lib/check.cjs" "$lib/check.mjs" "$dir/"
  local run=(env "DIST_EXPECT_VERSION=$DIST_VERSION" "DIST_EXPECT_BINARY=/node_modules/$host_package/")
  if [[ "$case" == yarn-4-pnp* ]]; then
    run+=(DIST_MODEL_BYTES=1 HOME="$dir/.home" node "$tools/@yarnpkg/cli-dist/bin/yarn.js" node)
  else
    run+=(node)
  fi
  local kind
  for kind in cjs mjs; do
    if (cd "$dir" && "${run[@]}" "check.$kind" >"$dir/$kind.log" 2>&1); then
      dist_pass "$case: the $kind check loads the prebuilt and gives the known probabilities $(tail -n 1 "$dir/$kind.log" | sed 's/.*: \(\[[^]]*\]\).*/\1/')"
    else
      dist_fail "$case: the $kind check failed"
      show_log "$dir/$kind.log"
    fi
  done
}

# Under Plug'n'Play: the hosts guide's example (its first js block under "### Yarn Plug'n'Play"),
# run as written with yarn node, gives the known probabilities; and with the main package kept
# zipped, a model path into it is refused, as the guide says (so the example's way is needed).
pnp_example() {
  local case=$1 dir=$2 yarn=(node "$tools/@yarnpkg/cli-dist/bin/yarn.js")
  node -e '
    const text = require("fs").readFileSync(process.argv[1], "utf8");
    const section = /^### Yarn Plug.n.Play\n([\s\S]*?)^## /m.exec(text);
    const block = section && /^```js\n([\s\S]*?)^```$/m.exec(section[1]);
    if (!block) { console.error("no js block under ### Yarn Plug'"'"'n'"'"'Play"); process.exit(1); }
    process.stdout.write(block[1]);
  ' "$here/docs/hosts-and-bundlers.md" >"$dir/example.cjs" || { dist_fail "$DIST_STAGE: the hosts guide has no Plug'n'Play example"; return 0; }
  if (cd "$dir" && HOME="$dir/.home" "${yarn[@]}" node example.cjs >"$dir/example.log" 2>&1) &&
    node -e '
      const got = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").pop());
      const want = JSON.parse(process.env.DIST_EXPECT_PROBABILITIES);
      process.exit(got.length === want.length && got.every((v, i) => Math.abs(v - want[i]) <= 1e-5) ? 0 : 1);
    ' "$dir/example.log"; then
    dist_pass "$case: the hosts guide's Plug'n'Play example runs as written: $(tail -n 1 "$dir/example.log")"
  else
    dist_fail "$case: the hosts guide's Plug'n'Play example does not give the known probabilities"
    show_log "$dir/example.log"
  fi
  [ "$case" = yarn-4-pnp-zipped ] || return 0
  # The command-line runner's default model lies inside the zip: it reads it through fs.
  if (cd "$dir" && HOME="$dir/.home" "${yarn[@]}" onnx-cpu-session run >"$dir/cli.log" 2>&1); then
    dist_pass "$case: yarn onnx-cpu-session run opens the shipped model inside the zipped package"
  else
    dist_fail "$case: yarn onnx-cpu-session run fails on the shipped model inside the zipped package"
    show_log "$dir/cli.log"
  fi
  local by_path='const path = require("node:path"); const { OrtSession } = require("onnx-cpu-session");
    const root = path.dirname(require.resolve("onnx-cpu-session/package.json"));
    if (!/\.zip[\\/]/.test(root)) { console.log("not zipped: " + root); process.exit(2); }
    try { new OrtSession(path.join(root, "models", "classifier.onnx")); console.log("opened"); process.exit(3); }
    catch (err) { console.log(err.message); }'
  if (cd "$dir" && HOME="$dir/.home" "${yarn[@]}" node -e "$by_path" >"$dir/by-path.log" 2>&1); then
    dist_pass "$case: the main package stays zipped and a model path into it is refused: $(tail -n 1 "$dir/by-path.log" | cut -c1-100)"
  else
    dist_fail "$case: a model path into the zipped main package did not fail as the guide says"
    show_log "$dir/by-path.log"
  fi
}

stage_managers() {
  tools=$(install_managers) || { dist_fail "npm ci of the package managers failed"; return 0; }
  local case
  for case in npm-node20 npm-11 pnpm-isolated pnpm-hoisted yarn-1 yarn-4-node-modules yarn-4-pnp yarn-4-pnp-zipped bun; do run_case "$case"; done
}

# A lockfile made here (npm 11 on Linux) holds every platform package; npm ci on a Mac installs the
# Mac's from it. As npm does there: --os=darwin --cpu=arm64, in a fresh copy of the project.
stage_lockfile() {
  tools=$(install_managers) || { dist_fail "npm ci of the package managers failed"; return 0; }
  local made="$DIST_WORK/managers/lock-linux" mac="$DIST_WORK/managers/lock-mac" npm11 said status=0 got
  npm11=(node "$tools/npm/bin/npm-cli.js")
  new_project npm-11 "$made"
  (cd "$made" && HOME="$made/.home" "${npm11[@]}" install "$package" >"$made/install.log" 2>&1) ||
    { dist_fail "npm 11 install $package (to make the lockfile) failed"; show_log "$made/install.log"; return 0; }
  new_project npm-11 "$mac"
  cp "$made/package.json" "$made/package-lock.json" "$mac/"
  (cd "$mac" && HOME="$mac/.home" "${npm11[@]}" ci --os=darwin --cpu=arm64 >"$mac/install.log" 2>&1) || status=$?
  [ "$status" -eq 0 ] || { dist_fail "npm ci --os=darwin --cpu=arm64 from the Linux lockfile failed (exit $status)"; show_log "$mac/install.log"; return 0; }
  got=$(landed "$mac")
  if [ "$got" = darwin-arm64 ] && [ -f "$mac/node_modules/onnx-cpu-session-darwin-arm64/onnx_cpu_session.node" ]; then
    dist_pass "npm ci --os=darwin --cpu=arm64 from a lockfile made on Linux installs onnx-cpu-session-darwin-arm64 alone, with its add-on"
  else
    dist_fail "npm ci --os=darwin --cpu=arm64 from the Linux lockfile installed [$got], not [darwin-arm64]"
  fi
  said=$(grep -Ei "$SCRIPT_WORDS" "$mac/install.log" || true)
  if [ -z "$said" ]; then
    dist_pass "npm ci --os=darwin: nothing printed about install scripts or builds"
  else
    dist_fail "npm ci --os=darwin printed about install scripts or builds:"
    printf '%s\n' "$said" | sed 's/^/    | /' >&2
  fi
}

# --- the interim install: the tarballs themselves, before the first release ------------------------
# The guide's block for MANAGER (its section HEADING of docs/installing-the-tarballs.md) merged into
# a fresh project's package.json beside a clone whose dist/ holds the tarballs, its first command
# run there, its second (the frozen install) in a fresh checkout of package.json and the lockfile;
# then what landed, what the lockfile points at, what was said, and the user's checks.
INTERIM_GUIDE="$here/docs/installing-the-tarballs.md"
interim_case() {
  local manager=$1 heading=$2 config=$3 lockfile=$4 dir="$DIST_WORK/interim/$1" block lines made fresh said got kind
  mkdir -p "$dir/onnx-cpu-session"
  ln -s "$DIST_TARBALLS" "$dir/onnx-cpu-session/dist"
  made="$dir/my-app" fresh="$dir/checkout"
  interim_project "$manager" "$config" "$heading" "$made" || return 0
  interim_project "$manager" "$config" "$heading" "$fresh" || return 0
  block=$(node "$lib/doc-blocks.js" "$INTERIM_GUIDE" "$heading" json) || { dist_fail "$manager: the guide has no package.json block"; return 0; }
  node -e '
    const fs = require("fs");
    const file = process.argv[1];
    fs.writeFileSync(file, JSON.stringify({ ...JSON.parse(fs.readFileSync(file, "utf8")), ...JSON.parse(process.argv[2]) }, null, 2) + "\n");
  ' "$made/package.json" "$block" || { dist_fail "$manager: the guide's package.json block is not JSON"; return 0; }
  mapfile -t lines < <(node "$lib/doc-blocks.js" "$INTERIM_GUIDE" "$heading" sh)
  [ ${#lines[@]} -eq 2 ] || { dist_fail "$manager: the guide's commands are not an install and a frozen install (${lines[*]})"; return 0; }
  interim_run "$manager" "$made" "${lines[0]}" || return 0
  cp "$made/package.json" "$made/$lockfile" "$fresh/"
  interim_run "$manager" "$fresh" "${lines[1]}" || return 0
  dist_pass "$manager: the guide's ${lines[0]%% *} install, then ${lines[1]} in a fresh checkout of it"
  got=$(landed "$fresh")
  if [ "$got" = "$host_target" ]; then dist_pass "$manager: exactly $host_package landed"; else dist_fail "$manager: the platform packages that landed are [$got], not [$host_target]"; fi
  if grep -q "${DIST_REGISTRY#http://}/onnx-cpu-session" "$fresh/$lockfile"; then
    dist_fail "$manager: $lockfile resolves onnx-cpu-session from the registry, not from the tarballs"
  else
    dist_pass "$manager: $lockfile takes every onnx-cpu-session package from its tarball"
  fi
  said=$(cat "$made/install.log" "$fresh/install.log" | sed -e "s#${DIST_WORK}[^ ]*##g" | grep -Ei "$SCRIPT_WORDS" || true)
  if [ -z "$said" ]; then
    dist_pass "$manager: nothing printed about install scripts or builds"
  else
    dist_fail "$manager: the install printed about install scripts or builds:"
    printf '%s\n' "$said" | sed 's/^/    | /' >&2
  fi
  cp "$lib/check.cjs" "$lib/check.mjs" "$fresh/"
  local run=(env "DIST_EXPECT_VERSION=$DIST_VERSION" "DIST_EXPECT_BINARY=/node_modules/$host_package/")
  # Yarn 4's default linker is Plug'n'Play: the checks go through yarn node, as run_case's do.
  if [ "$manager" = yarn-4 ]; then run+=(DIST_MODEL_BYTES=1 HOME="$fresh/.home" node "$tools/@yarnpkg/cli-dist/bin/yarn.js" node); else run+=(node); fi
  for kind in cjs mjs; do
    if (cd "$fresh" && "${run[@]}" "check.$kind" >"$fresh/$kind.log" 2>&1); then
      dist_pass "$manager: the $kind check loads the prebuilt and gives the known probabilities"
    else
      dist_fail "$manager: the $kind check failed"
      show_log "$fresh/$kind.log"
    fi
  done
  [ "$manager" = npm ] || return 0
  # The same lockfile on a Mac, as npm installs it there.
  local mac="$dir/mac"
  interim_project "$manager" "$config" "$heading" "$mac" || return 0
  cp "$made/package.json" "$made/$lockfile" "$mac/"
  interim_run "$manager" "$mac" "npm ci --os=darwin --cpu=arm64" || return 0
  got=$(landed "$mac")
  if [ "$got" = darwin-arm64 ] && [ -f "$mac/node_modules/onnx-cpu-session-darwin-arm64/onnx_cpu_session.node" ]; then
    dist_pass "npm: the lockfile made on Linux installs onnx-cpu-session-darwin-arm64 alone with npm ci --os=darwin --cpu=arm64"
  else
    dist_fail "npm: npm ci --os=darwin --cpu=arm64 from the Linux lockfile installed [$got], not [darwin-arm64]"
  fi
}

# A fresh project for the interim case: the managers' settings as run_case's, plus the guide's own
# settings for that manager (an ini block: lines for .npmrc). Yarn 4 keeps its defaults (the global
# cache, under the project's HOME, and Plug'n'Play): a project cache folder loses the platform
# packages it skips ("ENOENT … stat …-file-….zip").
interim_project() {
  local manager=$1 config=$2 heading=$3 project=$4 ini
  new_project "$config" "$project"
  if [ "$manager" = yarn-4 ]; then
    printf 'npmRegistryServer: "%s"\nunsafeHttpWhitelist: ["127.0.0.1"]\nenableTelemetry: false\n%s\n' "$DIST_REGISTRY" \
      'npmPreapprovedPackages: ["onnx-cpu-session", "onnx-cpu-session-*"]' >"$project/.yarnrc.yml"
  fi
  if ini=$(node "$lib/doc-blocks.js" "$INTERIM_GUIDE" "$heading" ini 2>/dev/null); then printf '%s\n' "$ini" >>"$project/.npmrc"; fi
}

# Runs one of the guide's command lines in PROJECT with the pinned manager in place of its first
# word, as run_case does; fails the case with the manager's output when it fails.
interim_run() {
  local manager=$1 project=$2 line=$3 words status=0 start
  read -r -a words <<<"$line"
  case "${words[0]}" in
    npm) words=(node "$tools/npm/bin/npm-cli.js" "${words[@]:1}") ;;
    pnpm) words=(node "$tools/pnpm/bin/pnpm.cjs" "${words[@]:1}") ;;
    yarn) words=(node "$tools/@yarnpkg/cli-dist/bin/yarn.js" "${words[@]:1}") ;;
    *) dist_fail "$manager: the guide's command is not npm, pnpm or yarn: $line"; return 1 ;;
  esac
  start=$(now)
  (cd "$project" && env -u CI -u npm_config_cache -u YARN_CACHE_FOLDER HOME="$project/.home" XDG_CONFIG_HOME="$project/.home/.config" \
    XDG_CACHE_HOME="$project/.home/.cache" XDG_DATA_HOME="$project/.home/.local/share" "${words[@]}" >>"$project/install.log" 2>&1) || status=$?
  printf 'install\t%s\t%s\t%s\n' "interim $manager: $line" "$(seconds_since "$start")" "$status" >>"$DIST_TIMES"
  if [ "$status" -ne 0 ]; then
    dist_fail "$manager: $line failed (exit $status)"
    show_log "$project/install.log" 30
    return 1
  fi
}

stage_interim() {
  tools=$(install_managers) || { dist_fail "npm ci of the package managers failed"; return 0; }
  interim_case npm npm npm-11 package-lock.json
  interim_case pnpm pnpm pnpm-isolated pnpm-lock.yaml
  interim_case yarn-4 "Yarn 4" yarn-4-pnp yarn.lock
}

case "${1:-}" in
  managers) stage_managers ;;
  lockfile) stage_lockfile ;;
  interim) stage_interim ;;
  *) echo "usage: bash managers.sh managers|lockfile|interim" >&2; exit 2 ;;
esac
