// Addresses fixed at build time. The page opens them in the user's browser; it
// never fetches them itself.

/** The documentation page on the desktop app ("Desktop app guide"). */
export const DESKTOP_GUIDE_URL = "https://docs.drovik.dev/desktop";
/** The documentation page on wrapping an agent of one's own ("Wrap your own agent"). */
export const WRAP_AGENT_URL = "https://docs.drovik.dev/agents/wrap";

/** Install script of the Cursor agent. */
export const CURSOR_INSTALL_URL = "https://cursor.com/install";
/** Install script of nimbra. */
export const NIMBRA_INSTALL_URL = "https://nimbra.dev/install.sh";
/** Download page of Claude Desktop. */
export const CLAUDE_DESKTOP_DOWNLOAD_URL = "https://claude.ai/download";
