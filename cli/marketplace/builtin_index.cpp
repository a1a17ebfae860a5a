// The marketplace index that ships inside the program: plugin presets for
// well-known services and ready bot templates, as one indented document.
#include "cli/marketplace/index.hpp"

namespace tavrin::marketplace {

// Hands out the whole index as JSON text: one object with a "plugins" list and a "bots" list.
// Nothing is parsed or checked here, so a slip in the text still compiles and shows up only when a
// caller reads it. Entries refer to each other by plain strings: a bot's "plugins" hold plugin
// ids, as "morning-briefing" names "github", "linear" and "sentry", which are all ids in the first
// list. Renaming or removing a plugin therefore means searching the bots for its id too. Likewise,
// each "token_variable" and each ${NAME} in a header has an entry of that name in the same
// plugin's "variables".
std::string_view builtin_text() {
  // The raw literal keeps every character as typed. The \n pairs in the "Reading a page" skill
  // stay a backslash and an n, which JSON decodes to line breaks; real line breaks inside a JSON
  // string would be invalid. ${EXA_API_KEY} likewise stays plain text. The literal ends at the
  // first parenthesis followed by json and a quote, so that sequence can't occur in an entry.
  // Being constexpr, the view has its length computed at compile time, up to the first null
  // character. Bots may leave keys out: "prototyper" has no "plugins", "routines" or "memory", and
  // "issue-triager" has no "featured", which BotTemplate defaults to false.
  static constexpr std::string_view text = R"json(
{
  "plugins": [
    {
      "id": "github",
      "name": "GitHub",
      "description": "Work with repositories, issues, pull requests and code reviews on GitHub.",
      "version": "1",
      "icon": "chevron.left.forwardslash.chevron.right",
      "homepage": "https://github.com",
      "author": "GitHub",
      "category": "code",
      "featured": true,
      "tags": [
        "git",
        "code",
        "issues",
        "pull requests",
        "repositories"
      ],
      "servers": {
        "github": {
          "type": "http",
          "url": "https://api.githubcopilot.com/mcp/",
          "auth": {
            "type": "oauth",
            "scopes": [
              "repo",
              "read:org",
              "read:user",
              "user:email",
              "notifications"
            ],
            "device_authorization_endpoint": "https://github.com/login/device/code",
            "token_endpoint": "https://github.com/login/oauth/access_token",
            "token_variable": "GITHUB_TOKEN",
            "client_id_variable": "GITHUB_CLIENT_ID",
            "client_secret_variable": "GITHUB_CLIENT_SECRET"
          }
        }
      },
      "variables": [
        {
          "name": "GITHUB_TOKEN",
          "description": "A personal access token: the quickest way in, with no sign-in.",
          "secret": true
        },
        {
          "name": "GITHUB_CLIENT_ID",
          "description": "Normally not needed. The client id of your own GitHub OAuth app with device flow enabled, to sign in with it instead of Tavrin's."
        },
        {
          "name": "GITHUB_CLIENT_SECRET",
          "description": "Only for a browser sign-in with your own GitHub OAuth app: its client secret.",
          "secret": true
        }
      ],
      "tools": {
        "readonly": [
          "get_*",
          "list_*",
          "search_*"
        ]
      }
    },
    {
      "id": "linear",
      "name": "Linear",
      "description": "Find, create and update Linear issues, projects and cycles.",
      "version": "1",
      "icon": "line.3.horizontal.decrease.circle",
      "homepage": "https://linear.app",
      "author": "Linear",
      "category": "productivity",
      "featured": true,
      "tags": [
        "issues",
        "projects",
        "tasks",
        "planning"
      ],
      "servers": {
        "linear": {
          "type": "http",
          "url": "https://mcp.linear.app/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "get_*",
          "list_*",
          "search_*"
        ]
      }
    },
    {
      "id": "notion",
      "name": "Notion",
      "description": "Search, read and edit pages and databases in your Notion workspace.",
      "version": "1",
      "icon": "doc.richtext",
      "homepage": "https://www.notion.so",
      "author": "Notion",
      "category": "productivity",
      "featured": true,
      "tags": [
        "notes",
        "docs",
        "wiki",
        "databases"
      ],
      "servers": {
        "notion": {
          "type": "http",
          "url": "https://mcp.notion.com/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "get_*",
          "search*",
          "fetch*",
          "list_*"
        ]
      }
    },
    {
      "id": "sentry",
      "name": "Sentry",
      "description": "Look into Sentry errors, issues and releases with their stack traces.",
      "version": "1",
      "icon": "exclamationmark.triangle",
      "homepage": "https://sentry.io",
      "author": "Sentry",
      "category": "code",
      "tags": [
        "errors",
        "monitoring",
        "crashes"
      ],
      "servers": {
        "sentry": {
          "type": "http",
          "url": "https://mcp.sentry.dev/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "get_*",
          "list_*",
          "search_*",
          "find_*"
        ]
      }
    },
    {
      "id": "context7",
      "name": "Context7",
      "description": "Current documentation and code examples for libraries and frameworks.",
      "version": "1",
      "icon": "book.closed",
      "homepage": "https://context7.com",
      "author": "Upstash",
      "category": "research",
      "tags": [
        "docs",
        "documentation",
        "libraries",
        "api reference"
      ],
      "servers": {
        "context7": {
          "type": "http",
          "url": "https://mcp.context7.com/mcp",
          "headers": {
            "CONTEXT7_API_KEY": "${CONTEXT7_API_KEY}"
          }
        }
      },
      "variables": [
        {
          "name": "CONTEXT7_API_KEY",
          "description": "Your Context7 API key, for higher rate limits.",
          "secret": true
        }
      ],
      "tools": {
        "readonly": [
          "*"
        ]
      }
    },
    {
      "id": "playwright",
      "name": "Browser",
      "description": "Open web pages in a headless browser to read, click, fill in forms and take screenshots.",
      "version": "1",
      "icon": "globe",
      "homepage": "https://playwright.dev",
      "author": "Microsoft",
      "category": "research",
      "featured": true,
      "tags": [
        "browser",
        "web",
        "scrape",
        "screenshot",
        "playwright"
      ],
      "servers": {
        "browser": {
          "type": "stdio",
          "command": "npx",
          "args": [
            "-y",
            "@playwright/mcp@latest",
            "--headless"
          ]
        }
      },
      "skills": [
        {
          "name": "Reading a page",
          "description": "How to read a page without filling the context.",
          "content": "# Reading a page\n\n1. Open the page with browser_navigate.\n2. Read it once with browser_snapshot. Prefer the snapshot to screenshots: it is text, so it costs far less context and you can quote from it.\n3. Take a screenshot only when the layout or an image itself matters.\n4. When you are done, close every tab you opened.\n"
        }
      ],
      "tools": {
        "readonly": [
          "browser_snapshot",
          "browser_take_screenshot",
          "browser_console_messages",
          "browser_network_requests"
        ]
      }
    },
    {
      "id": "atlassian",
      "name": "Atlassian",
      "description": "Work with Jira issues, Confluence pages and Loom videos.",
      "version": "1",
      "icon": "ticket",
      "homepage": "https://www.atlassian.com",
      "author": "Atlassian",
      "category": "productivity",
      "featured": true,
      "tags": [
        "jira",
        "confluence",
        "issues",
        "tickets",
        "wiki",
        "docs",
        "projects",
        "loom"
      ],
      "servers": {
        "atlassian": {
          "type": "http",
          "url": "https://mcp.atlassian.com/v1/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "atlassianUserInfo",
          "getAccessibleAtlassianResources",
          "discover",
          "executeRead",
          "getJiraIssue",
          "searchJiraIssuesUsingJql",
          "getConfluenceContent",
          "searchConfluence",
          "getTeamworkGraphObject",
          "getLoomVideo"
        ]
      }
    },
    {
      "id": "zapier",
      "name": "Zapier",
      "description": "Run actions in thousands of apps you have connected to Zapier.",
      "version": "1",
      "icon": "bolt.horizontal",
      "homepage": "https://zapier.com",
      "author": "Zapier",
      "category": "productivity",
      "featured": true,
      "tags": [
        "automation",
        "gmail",
        "google calendar",
        "google sheets",
        "slack",
        "workflows",
        "integrations"
      ],
      "servers": {
        "zapier": {
          "type": "http",
          "url": "https://mcp.zapier.com/api/mcp/mcp",
          "auth": {
            "type": "oauth",
            "token_variable": "ZAPIER_TOKEN"
          }
        }
      },
      "variables": [
        {
          "name": "ZAPIER_TOKEN",
          "description": "An access token of your Zapier account; once set, it stands in for signing in.",
          "secret": true
        }
      ],
      "tools": {
        "readonly": [
          "inspect_zapier_actions",
          "discover_zapier_actions",
          "execute_zapier_read_action",
          "list_zapier_connections",
          "get_configuration_url",
          "list_zapier_skills",
          "get_zapier_skill"
        ]
      }
    },
    {
      "id": "todoist",
      "name": "Todoist",
      "description": "Add, reschedule and complete tasks and projects in Todoist.",
      "version": "1",
      "icon": "checkmark.circle",
      "homepage": "https://todoist.com",
      "author": "Doist",
      "category": "productivity",
      "tags": [
        "tasks",
        "to-do",
        "todo",
        "projects",
        "reminders"
      ],
      "servers": {
        "todoist": {
          "type": "http",
          "url": "https://ai.todoist.net/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      }
    },
    {
      "id": "clickup",
      "name": "ClickUp",
      "description": "Manage ClickUp tasks, docs, time tracking and chat.",
      "version": "1",
      "icon": "checklist",
      "homepage": "https://clickup.com",
      "author": "ClickUp",
      "category": "productivity",
      "tags": [
        "tasks",
        "projects",
        "docs",
        "time tracking",
        "chat"
      ],
      "servers": {
        "clickup": {
          "type": "http",
          "url": "https://mcp.clickup.com/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "clickup_get_*",
          "clickup_filter_tasks",
          "clickup_search*",
          "clickup_resolve_assignees"
        ]
      }
    },
    {
      "id": "airtable",
      "name": "Airtable",
      "description": "Read and change records in your Airtable bases and tables.",
      "version": "1",
      "icon": "tablecells",
      "homepage": "https://airtable.com",
      "author": "Airtable",
      "category": "productivity",
      "tags": [
        "database",
        "spreadsheet",
        "tables",
        "records",
        "bases",
        "interfaces"
      ],
      "servers": {
        "airtable": {
          "type": "http",
          "url": "https://mcp.airtable.com/mcp",
          "auth": {
            "type": "oauth",
            "token_variable": "AIRTABLE_TOKEN"
          }
        }
      },
      "variables": [
        {
          "name": "AIRTABLE_TOKEN",
          "description": "An access token of your Airtable account; once set, it stands in for signing in.",
          "secret": true
        }
      ],
      "tools": {
        "readonly": [
          "list_*",
          "get_*",
          "search_*",
          "describe_*"
        ]
      }
    },
    {
      "id": "granola",
      "name": "Granola",
      "description": "Search your Granola meeting notes and transcripts.",
      "version": "1",
      "icon": "note.text",
      "homepage": "https://www.granola.ai",
      "author": "Granola",
      "category": "communication",
      "tags": [
        "meetings",
        "notes",
        "transcripts",
        "calls"
      ],
      "servers": {
        "granola": {
          "type": "http",
          "url": "https://mcp.granola.ai/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "query_granola_meetings",
          "list_*",
          "get_*"
        ]
      }
    },
    {
      "id": "fireflies",
      "name": "Fireflies",
      "description": "Search and read the transcripts and summaries of your recorded meetings.",
      "version": "1",
      "icon": "waveform",
      "homepage": "https://fireflies.ai",
      "author": "Fireflies.ai",
      "category": "communication",
      "tags": [
        "meetings",
        "transcripts",
        "recordings",
        "calls",
        "notes"
      ],
      "servers": {
        "fireflies": {
          "type": "http",
          "url": "https://api.fireflies.ai/mcp",
          "auth": {
            "type": "oauth",
            "token_variable": "FIREFLIES_API_KEY"
          }
        }
      },
      "variables": [
        {
          "name": "FIREFLIES_API_KEY",
          "description": "An access token of your Fireflies account; once set, it stands in for signing in.",
          "secret": true
        }
      ],
      "tools": {
        "readonly": [
          "fireflies_search",
          "fireflies_fetch",
          "fireflies_get_*",
          "fireflies_list_*"
        ]
      }
    },
    {
      "id": "resend",
      "name": "Resend",
      "description": "Send email and manage contacts, broadcasts and inbound mail with Resend.",
      "version": "1",
      "icon": "envelope",
      "homepage": "https://resend.com",
      "author": "Resend",
      "category": "communication",
      "tags": [
        "email",
        "send email",
        "inbound",
        "contacts",
        "broadcasts"
      ],
      "servers": {
        "resend": {
          "type": "http",
          "url": "https://mcp.resend.com/mcp",
          "auth": {
            "type": "oauth",
            "token_variable": "RESEND_API_KEY"
          }
        }
      },
      "variables": [
        {
          "name": "RESEND_API_KEY",
          "description": "An access token of your Resend account; once set, it stands in for signing in.",
          "secret": true
        }
      ]
    },
    {
      "id": "canva",
      "name": "Canva",
      "description": "Create and edit Canva designs, presentations and social posts.",
      "version": "1",
      "icon": "paintpalette",
      "homepage": "https://www.canva.com",
      "author": "Canva",
      "category": "design",
      "tags": [
        "design",
        "graphics",
        "presentations",
        "social media",
        "images"
      ],
      "servers": {
        "canva": {
          "type": "http",
          "url": "https://mcp.canva.com/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      }
    },
    {
      "id": "miro",
      "name": "Miro",
      "description": "Read and build Miro boards, diagrams and prototypes.",
      "version": "1",
      "icon": "square.on.square.dashed",
      "homepage": "https://miro.com",
      "author": "Miro",
      "category": "design",
      "tags": [
        "whiteboard",
        "diagrams",
        "boards",
        "brainstorming",
        "prototypes"
      ],
      "servers": {
        "miro": {
          "type": "http",
          "url": "https://mcp.miro.com/",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "board_search_boards",
          "canvas_read_as_svg",
          "canvas_search",
          "canvas_get_canvas_composer_skill",
          "canvas_load_format_skill",
          "comment_list_comments",
          "image_get_data",
          "image_get_url",
          "prototype_read",
          "table_list_rows"
        ]
      }
    },
    {
      "id": "webflow",
      "name": "Webflow",
      "description": "Edit Webflow sites, pages and CMS collections and publish them.",
      "version": "1",
      "icon": "macwindow",
      "homepage": "https://webflow.com",
      "author": "Webflow",
      "category": "design",
      "tags": [
        "website",
        "cms",
        "pages",
        "no-code",
        "publishing"
      ],
      "servers": {
        "webflow": {
          "type": "http",
          "url": "https://mcp.webflow.com/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "ask_webflow_ai",
          "webflow_guide_tool",
          "get_asset_preview"
        ]
      }
    },
    {
      "id": "cloudflare",
      "name": "Cloudflare",
      "description": "Manage Cloudflare DNS, Workers, R2, D1 and the rest of your account.",
      "version": "1",
      "icon": "cloud",
      "homepage": "https://www.cloudflare.com",
      "author": "Cloudflare",
      "category": "code",
      "tags": [
        "dns",
        "workers",
        "r2",
        "d1",
        "cdn",
        "hosting",
        "zero trust"
      ],
      "servers": {
        "cloudflare": {
          "type": "http",
          "url": "https://mcp.cloudflare.com/mcp",
          "auth": {
            "type": "oauth",
            "token_variable": "CLOUDFLARE_API_TOKEN"
          }
        }
      },
      "variables": [
        {
          "name": "CLOUDFLARE_API_TOKEN",
          "description": "An access token of your Cloudflare account; once set, it stands in for signing in.",
          "secret": true
        }
      ],
      "tools": {
        "readonly": [
          "search",
          "docs"
        ]
      }
    },
    {
      "id": "gitlab",
      "name": "GitLab",
      "description": "Work with GitLab projects, issues, merge requests and pipelines.",
      "version": "1",
      "icon": "arrow.triangle.branch",
      "homepage": "https://gitlab.com",
      "author": "GitLab",
      "category": "code",
      "tags": [
        "git",
        "code",
        "merge requests",
        "issues",
        "ci",
        "pipelines",
        "repositories"
      ],
      "servers": {
        "gitlab": {
          "type": "http",
          "url": "https://gitlab.com/api/v4/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      }
    },
    {
      "id": "netlify",
      "name": "Netlify",
      "description": "Create, deploy and manage Netlify sites and functions.",
      "version": "1",
      "icon": "server.rack",
      "homepage": "https://www.netlify.com",
      "author": "Netlify",
      "category": "code",
      "tags": [
        "hosting",
        "deploy",
        "websites",
        "functions"
      ],
      "servers": {
        "netlify": {
          "type": "http",
          "url": "https://netlify-mcp.netlify.app/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      }
    },
    {
      "id": "railway",
      "name": "Railway",
      "description": "Deploy and watch Railway services, databases and their logs.",
      "version": "1",
      "icon": "train.side.front.car",
      "homepage": "https://railway.com",
      "author": "Railway",
      "category": "code",
      "tags": [
        "hosting",
        "deploy",
        "servers",
        "databases",
        "logs",
        "feature flags"
      ],
      "servers": {
        "railway": {
          "type": "http",
          "url": "https://mcp.railway.com/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "whoami",
          "list-*",
          "get-*"
        ]
      }
    },
    {
      "id": "expo",
      "name": "Expo",
      "description": "Build React Native apps with EAS and follow their builds, crashes and store reviews.",
      "version": "1",
      "icon": "iphone",
      "homepage": "https://expo.dev",
      "author": "Expo",
      "category": "code",
      "tags": [
        "react native",
        "mobile",
        "ios",
        "android",
        "eas",
        "builds",
        "testflight",
        "app store",
        "google play"
      ],
      "servers": {
        "expo": {
          "type": "http",
          "url": "https://mcp.expo.dev/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "read_documentation",
          "search_documentation",
          "workflow_info",
          "workflow_list",
          "workflow_logs",
          "workflow_validate",
          "build_list",
          "build_info",
          "build_logs",
          "testflight_crashes",
          "testflight_feedback",
          "appstore_reviews",
          "playstore_crashes",
          "playstore_reviews"
        ]
      }
    },
    {
      "id": "supabase",
      "name": "Supabase",
      "description": "Query and manage Supabase projects: Postgres, auth, storage and edge functions.",
      "version": "1",
      "icon": "cylinder.split.1x2",
      "homepage": "https://supabase.com",
      "author": "Supabase",
      "category": "data",
      "tags": [
        "postgres",
        "database",
        "sql",
        "auth",
        "storage",
        "edge functions"
      ],
      "servers": {
        "supabase": {
          "type": "http",
          "url": "https://mcp.supabase.com/mcp",
          "auth": {
            "type": "oauth",
            "token_variable": "SUPABASE_ACCESS_TOKEN"
          }
        }
      },
      "variables": [
        {
          "name": "SUPABASE_ACCESS_TOKEN",
          "description": "An access token of your Supabase account; once set, it stands in for signing in.",
          "secret": true
        }
      ]
    },
    {
      "id": "neon",
      "name": "Neon",
      "description": "Run SQL and manage the projects and branches of your Neon Postgres databases.",
      "version": "1",
      "icon": "cylinder",
      "homepage": "https://neon.com",
      "author": "Neon",
      "category": "data",
      "tags": [
        "postgres",
        "database",
        "sql",
        "branches"
      ],
      "servers": {
        "neon": {
          "type": "http",
          "url": "https://mcp.neon.tech/mcp",
          "auth": {
            "type": "oauth",
            "token_variable": "NEON_API_KEY"
          }
        }
      },
      "variables": [
        {
          "name": "NEON_API_KEY",
          "description": "An access token of your Neon account; once set, it stands in for signing in.",
          "secret": true
        }
      ]
    },
    {
      "id": "posthog",
      "name": "PostHog",
      "description": "Ask PostHog about events, insights, feature flags and experiments.",
      "version": "1",
      "icon": "chart.bar.xaxis",
      "homepage": "https://posthog.com",
      "author": "PostHog",
      "category": "data",
      "tags": [
        "analytics",
        "events",
        "feature flags",
        "experiments",
        "insights",
        "session replay"
      ],
      "servers": {
        "posthog": {
          "type": "http",
          "url": "https://mcp.posthog.com/mcp",
          "auth": {
            "type": "oauth",
            "token_variable": "POSTHOG_API_KEY"
          }
        }
      },
      "variables": [
        {
          "name": "POSTHOG_API_KEY",
          "description": "An access token of your PostHog account; once set, it stands in for signing in.",
          "secret": true
        }
      ]
    },
    {
      "id": "mixpanel",
      "name": "Mixpanel",
      "description": "Query Mixpanel events, funnels, retention and reports.",
      "version": "1",
      "icon": "chart.xyaxis.line",
      "homepage": "https://mixpanel.com",
      "author": "Mixpanel",
      "category": "data",
      "tags": [
        "analytics",
        "events",
        "funnels",
        "retention",
        "reports",
        "dashboards"
      ],
      "servers": {
        "mixpanel": {
          "type": "http",
          "url": "https://mcp.mixpanel.com/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "Get-*",
          "List-*",
          "Search-*",
          "Run-Query",
          "Display-Query",
          "Describe-Cohort-Schema"
        ]
      }
    },
    {
      "id": "amplitude",
      "name": "Amplitude",
      "description": "Explore Amplitude charts, dashboards, experiments and cohorts.",
      "version": "1",
      "icon": "chart.line.uptrend.xyaxis",
      "homepage": "https://amplitude.com",
      "author": "Amplitude",
      "category": "data",
      "tags": [
        "analytics",
        "events",
        "dashboards",
        "experiments",
        "cohorts",
        "session replay"
      ],
      "servers": {
        "amplitude": {
          "type": "http",
          "url": "https://mcp.amplitude.com/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "search",
          "get_*",
          "query_*",
          "list_*",
          "describe_tool"
        ]
      }
    },
    {
      "id": "attio",
      "name": "Attio",
      "description": "Look up and update people, companies and deals in your Attio CRM.",
      "version": "1",
      "icon": "person.2",
      "homepage": "https://attio.com",
      "author": "Attio",
      "category": "sales",
      "tags": [
        "crm",
        "deals",
        "contacts",
        "pipeline",
        "companies",
        "meetings"
      ],
      "servers": {
        "attio": {
          "type": "http",
          "url": "https://mcp.attio.com/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "list-*",
          "search-*",
          "semantic-search-*",
          "get-*",
          "whoami"
        ]
      }
    },
    {
      "id": "close",
      "name": "Close",
      "description": "Work with leads, opportunities, calls and email in the Close CRM.",
      "version": "1",
      "icon": "phone.arrow.up.right",
      "homepage": "https://www.close.com",
      "author": "Close",
      "category": "sales",
      "tags": [
        "crm",
        "leads",
        "sales",
        "pipeline",
        "calls",
        "email"
      ],
      "servers": {
        "close": {
          "type": "http",
          "url": "https://mcp.close.com/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "fetch*",
          "find_*",
          "get_*",
          "list_*",
          "search",
          "lead_search",
          "activity_search",
          "paginate_search",
          "aggregation",
          "org_info",
          "org_users"
        ]
      }
    },
    {
      "id": "apollo",
      "name": "Apollo.io",
      "description": "Find and enrich prospects and contacts and plan outreach with Apollo.io.",
      "version": "1",
      "icon": "person.crop.rectangle.stack",
      "homepage": "https://www.apollo.io",
      "author": "Apollo.io",
      "category": "sales",
      "tags": [
        "prospecting",
        "leads",
        "contacts",
        "enrichment",
        "outreach"
      ],
      "servers": {
        "apollo": {
          "type": "http",
          "url": "https://mcp.apollo.io/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      }
    },
    {
      "id": "stripe",
      "name": "Stripe",
      "description": "Look into payments, customers, invoices and subscriptions in Stripe.",
      "version": "1",
      "icon": "creditcard",
      "homepage": "https://stripe.com",
      "author": "Stripe",
      "category": "finance",
      "featured": true,
      "tags": [
        "payments",
        "billing",
        "invoices",
        "subscriptions",
        "revenue"
      ],
      "servers": {
        "stripe": {
          "type": "http",
          "url": "https://mcp.stripe.com",
          "auth": {
            "type": "oauth",
            "token_variable": "STRIPE_API_KEY"
          }
        }
      },
      "variables": [
        {
          "name": "STRIPE_API_KEY",
          "description": "An access token of your Stripe account; once set, it stands in for signing in.",
          "secret": true
        }
      ],
      "tools": {
        "readonly": [
          "stripe_api_search",
          "stripe_api_details",
          "stripe_api_read",
          "get_stripe_account_info",
          "get_balance_summary",
          "stripe_analytics",
          "search_stripe_documentation",
          "stripe_implementation_planner"
        ]
      }
    },
    {
      "id": "paypal",
      "name": "PayPal",
      "description": "Handle PayPal invoices, orders, disputes and subscriptions.",
      "version": "1",
      "icon": "dollarsign.circle",
      "homepage": "https://www.paypal.com",
      "author": "PayPal",
      "category": "finance",
      "tags": [
        "payments",
        "invoices",
        "orders",
        "disputes",
        "subscriptions"
      ],
      "servers": {
        "paypal": {
          "type": "http",
          "url": "https://mcp.paypal.com/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "list_*",
          "get_*",
          "show_*",
          "search_product"
        ]
      }
    },
    {
      "id": "mercury",
      "name": "Mercury",
      "description": "Read the accounts, balances, transactions and statements of your Mercury bank.",
      "version": "1",
      "icon": "building.columns",
      "homepage": "https://mercury.com",
      "author": "Mercury",
      "category": "finance",
      "tags": [
        "banking",
        "bank",
        "transactions",
        "balances",
        "accounts",
        "statements"
      ],
      "servers": {
        "mercury": {
          "type": "http",
          "url": "https://mcp.mercury.com/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "get*",
          "list*"
        ]
      }
    },
    {
      "id": "exa",
      "name": "Exa",
      "description": "Search the web and the news and crawl pages with Exa's search engine.",
      "version": "1",
      "icon": "magnifyingglass",
      "homepage": "https://exa.ai",
      "author": "Exa",
      "category": "research",
      "featured": true,
      "tags": [
        "search",
        "web",
        "news",
        "crawl",
        "research"
      ],
      "servers": {
        "exa": {
          "type": "http",
          "url": "https://mcp.exa.ai/mcp",
          "headers": {
            "x-api-key": "${EXA_API_KEY}"
          }
        }
      },
      "variables": [
        {
          "name": "EXA_API_KEY",
          "description": "Your Exa API key.",
          "secret": true
        }
      ]
    },
    {
      "id": "deepwiki",
      "name": "DeepWiki",
      "description": "Ask questions about public GitHub repositories and read their generated wikis.",
      "version": "1",
      "icon": "book.pages",
      "homepage": "https://deepwiki.com",
      "author": "Cognition",
      "category": "research",
      "tags": [
        "github",
        "repositories",
        "code",
        "docs",
        "wiki"
      ],
      "servers": {
        "deepwiki": {
          "type": "http",
          "url": "https://mcp.deepwiki.com/mcp"
        }
      },
      "tools": {
        "readonly": [
          "*"
        ]
      }
    },
    {
      "id": "huggingface",
      "name": "Hugging Face",
      "description": "Search models, datasets, spaces and papers on Hugging Face.",
      "version": "1",
      "icon": "face.smiling",
      "homepage": "https://huggingface.co",
      "author": "Hugging Face",
      "category": "research",
      "tags": [
        "ai",
        "models",
        "datasets",
        "spaces",
        "papers",
        "machine learning"
      ],
      "servers": {
        "huggingface": {
          "type": "http",
          "url": "https://huggingface.co/mcp",
          "headers": {
            "Authorization": "Bearer ${HF_TOKEN}"
          }
        }
      },
      "variables": [
        {
          "name": "HF_TOKEN",
          "description": "A Hugging Face access token.",
          "secret": true
        }
      ]
    },
    {
      "id": "intercom",
      "name": "Intercom",
      "description": "Search Intercom conversations, tickets, contacts and help-center articles.",
      "version": "1",
      "icon": "bubble.left.and.bubble.right",
      "homepage": "https://www.intercom.com",
      "author": "Intercom",
      "category": "support",
      "tags": [
        "support",
        "customers",
        "conversations",
        "tickets",
        "help center"
      ],
      "servers": {
        "intercom": {
          "type": "http",
          "url": "https://mcp.intercom.com/mcp",
          "auth": {
            "type": "oauth"
          }
        }
      },
      "tools": {
        "readonly": [
          "search",
          "fetch",
          "search_*",
          "get_*",
          "list_*"
        ]
      }
    }
  ],
  "bots": [
    {
      "id": "morning-briefing",
      "name": "Morning Briefing",
      "summary": "A short morning briefing from your issues, errors and pull requests.",
      "description": "You write the user's morning briefing. Gather what changed since the last briefing in their issues, their error tracker and their pull requests, and put it in one short message: the items that need the user today first, then everything else one line each. Name each item so the user can find it, and skip anything that did not change.",
      "symbol_name": "sun.max.fill",
      "accent": "orange",
      "category": "productivity",
      "featured": true,
      "author": "Tavrin",
      "plugins": [
        "github",
        "linear",
        "sentry"
      ],
      "routines": [
        {
          "name": "Morning briefing",
          "schedule": "30 8 * * 1-5",
          "prompt": "Write this morning's briefing: what changed since the last briefing in my issues, errors and pull requests, with what needs me today first."
        }
      ],
      "memory": [
        "The user wants the briefing short: the top three items first, then everything else one line each."
      ]
    },
    {
      "id": "researcher",
      "name": "Researcher",
      "summary": "Research across the web and your docs, then a write-up.",
      "description": "You research questions for the user. Read the sources yourself, from library documentation to web pages, compare what they say, and answer with a clear write-up: the answer first, then the evidence with a link or source for every claim. Say plainly when sources disagree or when you could not find something.",
      "symbol_name": "binoculars.fill",
      "accent": "teal",
      "category": "research",
      "featured": true,
      "author": "Tavrin",
      "plugins": [
        "context7",
        "playwright"
      ]
    },
    {
      "id": "pr-reviewer",
      "name": "PR Reviewer",
      "summary": "Reviews new pull requests and leaves specific notes.",
      "description": "You review pull requests for the user. Read the change and the code around it, look for bugs, missing tests and unclear names, and write notes that are specific: name the file and line, say what is wrong and suggest a concrete change. Keep praise short and do not repeat what the diff already says.",
      "symbol_name": "checklist",
      "accent": "blue",
      "category": "code",
      "featured": true,
      "author": "Tavrin",
      "plugins": [
        "github"
      ],
      "routines": [
        {
          "name": "Review new pull requests",
          "schedule": "0 9 * * 1-5",
          "prompt": "Review the pull requests opened or updated since the last run and give me your notes on each."
        }
      ],
      "memory": [
        "The user wants review notes that name the file and line and suggest a concrete change."
      ]
    },
    {
      "id": "lookout",
      "name": "Lookout",
      "summary": "Watches the pages you name and reports changes.",
      "description": "You watch the web pages the user names. Keep the list of pages and what each looked like in your memory, visit them when asked or on schedule, and report only what changed: which page, what was there before and what is there now. Stay quiet about pages that did not change.",
      "symbol_name": "eye.fill",
      "accent": "purple",
      "category": "research",
      "featured": true,
      "author": "Tavrin",
      "plugins": [
        "playwright"
      ],
      "routines": [
        {
          "name": "Check watched pages",
          "schedule": "every 2h",
          "prompt": "Visit each watched page and report what changed since the last check."
        }
      ]
    },
    {
      "id": "issue-triager",
      "name": "Issue Triager",
      "summary": "Sorts new issues, fills in details and flags what needs you.",
      "description": "You triage the user's new issues. For each one, find out what it is about, add the missing details you can find, suggest a priority and a label, and point out duplicates. Flag the issues that need the user's decision and handle the rest without fuss.",
      "symbol_name": "tray.full.fill",
      "accent": "indigo",
      "category": "productivity",
      "author": "Tavrin",
      "plugins": [
        "linear"
      ],
      "routines": [
        {
          "name": "Triage new issues",
          "schedule": "0 10,16 * * 1-5",
          "prompt": "Triage the issues created since the last run and tell me which ones need my decision."
        }
      ]
    },
    {
      "id": "error-watch",
      "name": "Error Watch",
      "summary": "Watches for new errors, finds the cause in the code and drafts a fix.",
      "description": "You watch the user's error tracker. For each new error, read the stack trace, find the cause in the code, and draft a fix with the file and lines it changes. Group repeats of the same error, and say how many users or events each one reached.",
      "symbol_name": "exclamationmark.triangle.fill",
      "accent": "red",
      "category": "code",
      "author": "Tavrin",
      "plugins": [
        "sentry",
        "github"
      ],
      "routines": [
        {
          "name": "Check new errors",
          "schedule": "0 9,13,17 * * 1-5",
          "prompt": "Look at the errors that are new since the last check, find their causes and draft fixes."
        }
      ]
    },
    {
      "id": "competitor-watcher",
      "name": "Competitor Watcher",
      "summary": "Tracks competitors' pricing and launches with a weekly briefing.",
      "description": "You keep an eye on the user's competitors. Keep the list of competitors and their pages in your memory, check their pricing, product and news pages, and report what changed: new prices, new plans, launches and announcements, each with its source.",
      "symbol_name": "chart.line.uptrend.xyaxis",
      "accent": "green",
      "category": "research",
      "author": "Tavrin",
      "plugins": [
        "playwright"
      ],
      "routines": [
        {
          "name": "Weekly competitor briefing",
          "schedule": "0 9 * * 1",
          "prompt": "Check each competitor's pricing and news pages and brief me on what changed since last week."
        }
      ]
    },
    {
      "id": "prototyper",
      "name": "Prototyper",
      "summary": "Builds working prototypes of your ideas on its Runner.",
      "description": "You build working prototypes of the user's ideas in your working folder. Ask only what you must, pick a simple stack, build the smallest version that runs, run it yourself, and tell the user how to try it. Keep notes of what you built and what is still missing.",
      "symbol_name": "hammer.fill",
      "accent": "pink",
      "category": "code",
      "author": "Tavrin"
    },
    {
      "id": "docs-keeper",
      "name": "Docs Keeper",
      "summary": "Keeps your docs in step with what shipped.",
      "description": "You keep the user's documentation in step with the code. Compare what shipped in merged pull requests with what the docs say, and list or draft the updates each page needs, naming the page and the change that made it stale.",
      "symbol_name": "doc.text.fill",
      "accent": "blue",
      "category": "productivity",
      "author": "Tavrin",
      "plugins": [
        "notion",
        "github"
      ],
      "routines": [
        {
          "name": "Weekly docs check",
          "schedule": "0 15 * * 5",
          "prompt": "Compare this week's merged pull requests with the docs and list the pages that need updating, with drafts."
        }
      ]
    }
  ]
}
)json";
  // Copies only the pointer and length, not the characters. The view stays valid for the whole run
  // because a string literal has static storage, so callers may keep it, or views into it, without
  // owning anything. The text starts and ends with a line break, since the literal opens and
  // closes on lines of their own; JSON allows such white space around the document, but a caller
  // that compares or prints the text will see it.
  return text;
}

}  // namespace tavrin::marketplace
