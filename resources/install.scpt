on run {daemon_plist, agent_plist, user}
  set sh to "set -e; " & ¬
    "printf '%s' " & quoted form of daemon_plist & " > /Library/LaunchDaemons/com.quillet.Lumavane_service.plist; " & ¬
    "printf '%s' " & quoted form of agent_plist & " > /Library/LaunchAgents/com.quillet.Lumavane_server.plist; " & ¬
    "chown root:wheel /Library/LaunchDaemons/com.quillet.Lumavane_service.plist /Library/LaunchAgents/com.quillet.Lumavane_server.plist; " & ¬
    "mkdir -p /var/root/Library/Preferences/com.quillet.Lumavane; " & ¬
    "cp -f ~" & user & "/Library/Preferences/com.quillet.Lumavane/Lumavane.toml /var/root/Library/Preferences/com.quillet.Lumavane/ || true; " & ¬
    "cp -f ~" & user & "/Library/Preferences/com.quillet.Lumavane/Lumavane2.toml /var/root/Library/Preferences/com.quillet.Lumavane/ || true; " & ¬
    "launchctl bootout system/com.quillet.Lumavane_service 2>/dev/null || launchctl unload -w /Library/LaunchDaemons/com.quillet.Lumavane_service.plist || true; " & ¬
    "launchctl bootstrap system /Library/LaunchDaemons/com.quillet.Lumavane_service.plist || launchctl load -w /Library/LaunchDaemons/com.quillet.Lumavane_service.plist"
  do shell script sh with prompt "Lumavane wants to install its service." with administrator privileges
end run
