# The job script of the boot tests' guest image (real_guest_test.cc). The
# test puts a file "plan" into the shared folder that says what to do; the
# steps meet the test's at the files named in the comments.
kit=guestkeeper-guest
export GKX=$(cat /mnt/shared/gkx 2>/dev/null)
$kit mount-shared /mnt/shared || exit 1
echo up >/mnt/shared/booted.tmp && mv /mnt/shared/booted.tmp /mnt/shared/booted
plan=$(cat /mnt/shared/plan)
echo "boot check: plan $plan"

# Copies a file into the share whole (the test reads it once it is there).
report() {
  cp "$1" "/mnt/shared/$2.tmp" && mv "/mnt/shared/$2.tmp" "/mnt/shared/$2"
}

if [ "$plan" = exchange ]; then
  # Names from the job file the test copied into the share.
  $kit init-data -o /tmp/init1 --timeout 120 && report /tmp/init1 init1.out
  # The test rewrites the floppy with a longer text: the second read must
  # see it, not the first one's cache.
  $kit init-data -o /tmp/init2 --timeout 120 && report /tmp/init2 init2.out
  $kit progress 0.25
  $kit progress 0.5
  echo "first trickle" | $kit trickle t.xml -
  # Waits until the test took the first one.
  echo "second trickle" | $kit trickle t.xml -
  echo "not a trickle of this job" | $kit trickle undefined.xml -
  echo $? >/tmp/undefined.status && report /tmp/undefined.status undefined.status
  seq 1 50000 >/tmp/upload
  $kit upload result.dat /tmp/upload
  # A large message (about 700 KB) while the test reads the file in a loop.
  seq 1 120000 | $kit finish 7 - --notice
fi

if [ "$plan" = transient ]; then
  $kit umount-shared /mnt/shared
  k="$kit --transient --progress-file progress --completion-file done --temporary-exit-file later"
  $k progress 0.3
  # The test snapshots the VM (the share must be unmounted) and says go.
  $kit init-data -o /tmp/go --timeout 120
  $k temporary-exit 60 "back in a minute" --notice
  # Returns in the VM resumed from the snapshot, when the new start sends
  # its init data; that message is read at once.
  $kit init-data -o /tmp/resumed --timeout 10
  $k finish 0 "resumed with $(cat /tmp/resumed)"
fi
