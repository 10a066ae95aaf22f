#!/usr/bin/env bash
# The checks of pack-all.sh that the Linux targets name (sourced there; see recipes/cmake.sh for
# what a recipe file defines):
#   symbols  no add-on needs newer glibc/libstdc++ symbol versions than its engine library
#   model    the staged add-on loads from its package folder and runs the shipped model: with this
#            machine's Node.js for its own target, else with the target's pinned Node.js under the
#            target's emulator; the result goes to PACK_WORK/model-TARGET.json for pack-all to compare

# usage: check_symbols TARGET STAGE
check_symbols() {
  bash "$OCS_ROOT/scripts/ci/symbol-ceilings.sh" "$1" "$2" || die "the $1 add-on needs newer symbol versions than its engine"
}

# usage: check_model TARGET STAGE
check_model() {
  local target=$1 stage=$2 run=() node_bin result
  if [ "$target" = "$(node -p 'process.platform + "-" + process.arch')" ]; then
    run=(node)
  else
    target_list run "$target" emulator || die "$target: the table cannot be read"
    [ ${#run[@]} -gt 0 ] || die "$target: no emulator in the table to run the model with"
    node_bin=$(pinned_node "$target") || die "$target: no checked Node.js to run the model with"
    run+=("$node_bin")
  fi
  result=$("${run[@]}" "$OCS_ROOT/scripts/release/run-model.js" "$stage/onnx_cpu_session.node" "$OCS_ROOT/models/classifier.onnx") ||
    die "the $target add-on does not load or run the model (${run[*]})"
  log "$target run (${run[*]}): $result"
  printf '%s\n' "$result" >"$PACK_WORK/model-$target.json"
}
