#!/usr/bin/env bash
# Tags the release: an annotated tag v<version> (package.json's version) on HEAD, which the
# verification guide's rebuild checks out (docs/verifying-releases.md). Refuses a working tree
# with changes (the tarballs must come from the tagged commit alone), and a tag of that name on
# another commit; a tag already on HEAD is left as it is.
#
#   bash scripts/release/tag.sh          then git push origin v<version>
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
die() { echo "tag: $*" >&2; exit 1; }
version=$(node -p 'require(process.argv[1]).version' "$here/package.json") || die "package.json has no version"
tag="v$version"
[ -z "$(git -C "$here" status --porcelain)" ] || die "the working tree has changes: commit them first, so that $tag names what is packed"
head=$(git -C "$here" rev-parse HEAD)
if existing=$(git -C "$here" rev-parse -q --verify "refs/tags/$tag^{commit}"); then
  [ "$existing" = "$head" ] || die "$tag already names commit $existing, not HEAD ($head): a released version is not tagged again"
  echo "tag: $tag is already on HEAD ($head)"
  exit 0
fi
git -C "$here" tag -a "$tag" -m "onnx-cpu-session $version" HEAD
echo "tag: made $tag on $head; publish it with git push origin $tag"
