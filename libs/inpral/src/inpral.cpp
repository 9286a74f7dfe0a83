// Input injection lives here.
