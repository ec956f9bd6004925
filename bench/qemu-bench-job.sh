# The guest of the QEMU benchmark (bench/qemu-bench): busy computing for
# the seconds in the shared file "seconds", with progress each second and
# the share mounted only for each write, then the end of the job.
kit="guestkeeper-guest --transient"
$kit mount-shared /mnt/shared
seconds=$(cat /mnt/shared/seconds)
$kit umount-shared /mnt/shared
i=0
while [ "$i" -lt "$seconds" ]; do
  end=$(($(date +%s) + 1))
  while [ "$(date +%s)" -lt "$end" ]; do :; done
  i=$((i + 1))
  $kit progress "$(awk "BEGIN { print $i / $seconds }")"
done
$kit finish 0 "benchmark done"
