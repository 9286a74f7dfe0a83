set sh to "launchctl unload -w /Library/LaunchDaemons/com.quillet.Lumavane_service.plist || true; " & ¬
  "rm -f /Library/LaunchDaemons/com.quillet.Lumavane_service.plist /Library/LaunchAgents/com.quillet.Lumavane_server.plist"
do shell script sh with prompt "Lumavane wants to remove its service." with administrator privileges
