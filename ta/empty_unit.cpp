// Placeholder for a subsystem whose units do not exist yet.
