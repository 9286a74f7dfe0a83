on run {daemon_plist, agent_plist, user, caller_pid, source_dir}
  set sh to "set -e; test -d " & quoted form of source_dir & "; " & ¬
    "uid=$(id -u " & user & "); " & ¬
    "launchctl bootout gui/$uid/com.quillet.Lumavane_server || true; " & ¬
    "launchctl unload -w /Library/LaunchDaemons/com.quillet.Lumavane_service.plist || true; " & ¬
    "for p in $(pgrep -x Lumavane); do [ \"$p\" = " & caller_pid & " ] || kill -9 $p || true; done; " & ¬
    "rm -rf /Applications/Lumavane.app; " & ¬
    "ditto " & quoted form of source_dir & " /Applications/Lumavane.app; " & ¬
    "chown -R " & user & ":staff /Applications/Lumavane.app; " & ¬
    "xattr -r -d com.apple.quarantine /Applications/Lumavane.app || true; " & ¬
    "printf '%s' " & quoted form of daemon_plist & " > /Library/LaunchDaemons/com.quillet.Lumavane_service.plist; " & ¬
    "printf '%s' " & quoted form of agent_plist & " > /Library/LaunchAgents/com.quillet.Lumavane_server.plist; " & ¬
    "launchctl load -w /Library/LaunchDaemons/com.quillet.Lumavane_service.plist; " & ¬
    "launchctl bootstrap gui/$uid /Library/LaunchAgents/com.quillet.Lumavane_server.plist || true; " & ¬
    "launchctl kickstart -k gui/$uid/com.quillet.Lumavane_server || true"
  do shell script sh with prompt "Lumavane wants to update itself." with administrator privileges
end run
