// The demo world the cloud stand-in starts with: a market of small but real
// skill folders over every category, a curated catalog, two teams with
// members and shared skills, and the demo user's synced skills, one from
// each of two devices. Everything is generated deterministically, so digests
// and ids are the same on every start.
import { createHash } from 'node:crypto';
import { DEMO_USER, TEAMMATES } from './demo.mjs';
import { encodeFiles, packageDigest } from './package.mjs';

export const CATEGORIES = [
  'Research',
  'Coding',
  'Writing',
  'Data & Analytics',
  'Design',
  'Planning',
  'Communication',
  'Productivity',
  'DevOps',
  'AI & ML',
  'Security',
  'Business',
];

// Ten market entries per category: slug and what the skill does.
const TOPICS = {
  Research: [
    ['literature-review', 'Finds, screens and summarises papers on a topic into an annotated bibliography.'],
    ['citation-checker', 'Verifies that every citation in a draft points at a real, matching source.'],
    ['paper-summarizer', 'Turns a research paper into a one-page summary with methods, results and limits.'],
    ['patent-search', 'Searches patent databases for prior art and lists the closest claims.'],
    ['survey-designer', 'Drafts unbiased survey questions and a sampling plan for a research question.'],
    ['fact-checker', 'Checks claims in a text against primary sources and flags the unsupported ones.'],
    ['arxiv-digest', 'Builds a weekly digest of new preprints in chosen subject areas.'],
    ['competitor-scan', 'Compares competing products feature by feature from public material.'],
    ['interview-synthesis', 'Clusters user interview notes into themes with supporting quotes.'],
    ['source-tracker', 'Keeps a running log of sources consulted, with access dates and notes.'],
  ],
  Coding: [
    ['code-review', 'Reviews a diff for correctness, readability and missing tests.'],
    ['refactor-planner', 'Plans a refactoring in small, safe steps that each keep the build green.'],
    ['test-writer', 'Writes focused unit tests for a function, covering edge cases and errors.'],
    ['regex-helper', 'Builds and explains regular expressions, with a table of test inputs.'],
    ['commit-message', 'Writes a clear commit message from the staged changes.'],
    ['api-client-generator', 'Generates a typed API client from an OpenAPI document.'],
    ['dependency-upgrader', 'Upgrades dependencies one at a time and reads the change logs for breaks.'],
    ['bug-reproducer', 'Turns a bug report into a minimal, reliable reproduction.'],
    ['sql-optimizer', 'Explains a slow SQL query plan and proposes indexes and rewrites.'],
    ['cpp-modernizer', 'Moves older C++ code to modern idioms without changing behaviour.'],
  ],
  Writing: [
    ['blog-post-drafter', 'Drafts a blog post from an outline in the house style.'],
    ['release-notes', 'Writes user-facing release notes from merged pull requests.'],
    ['tone-adjuster', 'Rewrites a text for a chosen tone while keeping its meaning.'],
    ['technical-editor', 'Edits technical documents for clarity, consistency and terminology.'],
    ['headline-generator', 'Suggests headlines and subtitles and explains the trade-offs.'],
    ['grant-proposal', "Structures a grant proposal around the funder's criteria."],
    ['style-guide-checker', 'Checks a text against a style guide and lists every deviation.'],
    ['changelog-keeper', 'Keeps a changelog in the Keep a Changelog format.'],
    ['translation-reviewer', 'Reviews a translation for accuracy and natural phrasing.'],
    ['readme-writer', 'Writes a README with set-up, usage and contribution sections.'],
  ],
  'Data & Analytics': [
    ['csv-profiler', 'Profiles a CSV file: types, missing values, ranges and outliers.'],
    ['dashboard-builder', 'Designs a dashboard layout from a list of business questions.'],
    ['ab-test-analyzer', 'Analyses an A/B test with confidence intervals and a plain verdict.'],
    ['data-cleaner', 'Cleans a messy table and documents every transformation.'],
    ['metric-definer', 'Writes precise metric definitions with owners and edge cases.'],
    ['pandas-helper', 'Writes idiomatic pandas code for a described transformation.'],
    ['chart-picker', 'Picks the right chart for a data set and a message.'],
    ['cohort-analysis', 'Builds retention cohorts from event data.'],
    ['anomaly-spotter', 'Finds anomalies in a time series and suggests likely causes.'],
    ['dbt-model-writer', 'Writes dbt models with tests and documentation.'],
  ],
  Design: [
    ['design-critique', 'Critiques a screen against usability heuristics.'],
    ['color-palette', 'Builds an accessible colour palette with contrast ratios.'],
    ['icon-brief', 'Writes a brief for a consistent icon set.'],
    ['wireframe-describer', 'Describes a wireframe as structured components for hand-off.'],
    ['design-system-audit', 'Audits screens for drift from the design system.'],
    ['typography-scale', 'Proposes a type scale with line heights and usage rules.'],
    ['ux-copy', 'Writes interface copy: buttons, empty states and errors.'],
    ['persona-builder', 'Builds personas from research notes, with goals and frustrations.'],
    ['a11y-checklist', 'Walks a design through an accessibility checklist.'],
    ['motion-guidelines', 'Defines motion guidelines with durations and easing.'],
  ],
  Planning: [
    ['sprint-planner', "Plans a sprint from a backlog and the team's capacity."],
    ['roadmap-drafter', 'Drafts a quarterly roadmap with themes, bets and risks.'],
    ['okr-writer', 'Writes objectives and measurable key results.'],
    ['estimate-helper', 'Breaks work into tasks and estimates ranges, not points.'],
    ['risk-register', 'Keeps a risk register with likelihood, impact and owners.'],
    ['meeting-agenda', 'Builds a time-boxed agenda with desired outcomes.'],
    ['project-kickoff', 'Prepares a project kickoff document and checklist.'],
    ['milestone-tracker', 'Tracks milestones and flags slipping dates early.'],
    ['retro-facilitator', 'Runs a retrospective and turns notes into actions.'],
    ['decision-log', 'Records decisions with context, options and consequences.'],
  ],
  Communication: [
    ['email-drafter', 'Drafts concise e-mails with a clear ask.'],
    ['status-update', 'Writes a weekly status update from notes and tickets.'],
    ['slack-summarizer', 'Summarises a long chat thread into decisions and open questions.'],
    ['presentation-outline', 'Outlines a talk with a narrative arc and slide titles.'],
    ['feedback-writer', 'Writes specific, kind and actionable feedback.'],
    ['announcement-writer', 'Writes internal announcements for changes people care about.'],
    ['faq-builder', 'Builds an FAQ from support tickets.'],
    ['customer-reply', 'Drafts empathetic replies to customer messages.'],
    ['newsletter-curator', 'Curates links into a themed newsletter.'],
    ['incident-comms', 'Writes status page updates during an incident.'],
  ],
  Productivity: [
    ['daily-planner', 'Plans the day from a task list and calendar.'],
    ['inbox-zero', 'Triages an inbox into reply, delegate, defer and delete.'],
    ['note-organizer', 'Organises loose notes into linked topics.'],
    ['habit-tracker', 'Sets up a simple habit tracker and weekly review.'],
    ['meeting-notes', 'Turns a meeting transcript into notes, decisions and action items.'],
    ['focus-timer', 'Plans focus sessions and breaks around deep work.'],
    ['task-breakdown', 'Breaks a vague goal into concrete next actions.'],
    ['weekly-review', 'Guides a weekly review of projects and commitments.'],
    ['reading-list', 'Keeps a reading list with summaries and priorities.'],
    ['template-library', 'Keeps reusable document templates and fills them in.'],
  ],
  DevOps: [
    ['dockerfile-linter', 'Reviews Dockerfiles for size, caching and security.'],
    ['ci-pipeline', 'Writes CI pipelines with caching and parallel jobs.'],
    ['k8s-manifest-review', 'Reviews Kubernetes manifests for limits, probes and security.'],
    ['terraform-planner', 'Explains a Terraform plan and flags risky changes.'],
    ['log-analyzer', 'Finds patterns and errors in service logs.'],
    ['release-checklist', 'Walks a release through its checklist, step by step.'],
    ['runbook-writer', 'Writes runbooks for common operational tasks.'],
    ['alert-tuner', 'Tunes noisy alerts into actionable ones.'],
    ['backup-verifier', 'Plans and checks restore tests of backups.'],
    ['cost-optimizer', 'Finds savings in cloud bills without hurting reliability.'],
  ],
  'AI & ML': [
    ['prompt-engineer', 'Improves prompts with examples, constraints and evaluation.'],
    ['eval-builder', 'Builds an evaluation set and scoring rubric for a model task.'],
    ['dataset-card', 'Writes a dataset card with sources, licences and limits.'],
    ['model-card', 'Writes a model card with intended use and known failure modes.'],
    ['fine-tune-planner', 'Plans a fine-tuning run: data, splits and metrics.'],
    ['embedding-search', 'Sets up semantic search over documents with embeddings.'],
    ['rag-debugger', 'Finds why a retrieval-augmented answer went wrong.'],
    ['label-guidelines', 'Writes clear labelling guidelines with hard examples.'],
    ['experiment-log', 'Keeps an experiment log with configs and results.'],
    ['agent-tool-designer', 'Designs tool interfaces that agents use reliably.'],
  ],
  Security: [
    ['threat-model', 'Builds a threat model of a system with STRIDE.'],
    ['secret-scanner', 'Finds secrets committed to a repository and plans rotation.'],
    ['dependency-audit', 'Audits dependencies for known vulnerabilities.'],
    ['security-review', 'Reviews code for injection, authentication and access flaws.'],
    ['incident-response', 'Guides the first hour of a security incident.'],
    ['password-policy', 'Writes a password and authentication policy.'],
    ['phishing-check', 'Checks a suspicious message for phishing signs.'],
    ['least-privilege', 'Reviews permissions and proposes least-privilege roles.'],
    ['csp-builder', 'Builds a content security policy for a web app.'],
    ['pentest-report', 'Turns penetration test findings into a prioritised report.'],
  ],
  Business: [
    ['pitch-deck', 'Outlines a pitch deck with the story investors expect.'],
    ['market-sizing', 'Estimates market size top-down and bottom-up.'],
    ['pricing-analyzer', 'Compares pricing models and their effect on revenue.'],
    ['contract-summary', "Summarises a contract's obligations, dates and risks."],
    ['invoice-checker', 'Checks invoices against orders and contracts.'],
    ['swot-analysis', 'Builds a SWOT analysis with evidence for each point.'],
    ['sales-call-prep', 'Prepares a sales call with research and questions.'],
    ['churn-interview', 'Plans interviews with churned customers.'],
    ['business-case', 'Writes a business case with costs, benefits and options.'],
    ['okr-review', 'Reviews quarterly results against OKRs.'],
  ],
};

const NAMESPACES = [
  'skillsmith',
  'acme-tools',
  'openlab',
  'devkit-co',
  'fieldnotes',
  'data.tools',
  'ml_ops',
  'quillworks',
  'northwind',
  'brightpath',
  'stackcraft',
  'paperplane',
  'lumen-labs',
  'harbor',
  'kitebird',
];

const hex = (text) => createHash('sha256').update(text).digest('hex');
const titleCase = (slug) =>
  slug
    .split('-')
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(' ');

// A text as a YAML scalar that reads back as exactly that text. Plain when
// it plainly can be (letters, digits and punctuation that means nothing to
// YAML, no word that YAML reads as null or a boolean), else double-quoted:
// a JSON string is a valid YAML double-quoted scalar once the characters
// YAML does not allow unescaped (C1 controls, line and paragraph
// separators, the byte-order mark) are escaped too. A description such as
// "Profiles a CSV file: types ..." written plain would not be YAML at all.
export function yamlScalar(text) {
  const plain =
    /^[A-Za-z0-9](?:[A-Za-z0-9 ,.;'()&/+!?-]*[A-Za-z0-9,.;'()&/+!?-])?$/.test(text) &&
    !/^(?:null|Null|NULL|true|True|TRUE|false|False|FALSE|yes|Yes|YES|no|No|NO|on|On|ON|off|Off|OFF)$/.test(text);
  if (plain) return text;
  return JSON.stringify(text).replace(
    /[\u007f-\u009f\u2028\u2029\ufeff]/g,
    (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`,
  );
}

// A small skill folder: SKILL.md with front matter, a reference page, and
// for some skills an example and a helper script.
export function skillFolder(slug, description, { index = 0, title = titleCase(slug) } = {}) {
  const files = [
    {
      path: 'SKILL.md',
      text:
        `---\nname: ${yamlScalar(slug)}\ndescription: ${yamlScalar(description)}\n---\n\n# ${title}\n\n${description}\n\n` +
        `## When to use\n\nUse this skill when the user asks for help with ${title.toLowerCase()}.\n\n` +
        `## Steps\n\n1. Read the request and collect the inputs listed in reference.md.\n` +
        `2. Work through the checklist in order and note anything unusual.\n` +
        `3. Present the result with a short summary first, then the details.\n`,
    },
    {
      path: 'reference.md',
      text:
        `# ${title}: reference\n\n## Inputs\n\n- The material to work on\n- The audience and its constraints\n\n` +
        `## Checklist\n\n- [ ] Scope is clear\n- [ ] Assumptions are written down\n- [ ] Result is checked against the inputs\n`,
    },
  ];
  if (index % 2 === 0) {
    files.push({
      path: 'examples/basic.md',
      text: `# Example\n\nRequest: "Help me with ${title.toLowerCase()}."\n\nAnswer: a summary, then the worked steps.\n`,
    });
  }
  if (index % 3 === 0) {
    files.push({
      path: 'scripts/check.sh',
      text: `#!/bin/sh\n# Quick sanity check for ${slug}.\nset -eu\necho "${slug}: ok"\n`,
    });
  }
  return files.map((f) => ({ path: f.path, bytes: Buffer.from(f.text, 'utf8') }));
}

// A stored package: decoded files, their wire form and digest.
export function makePackage(files) {
  return { files, wire: encodeFiles(files), sha256: packageDigest(files) };
}

function uuidFrom(text) {
  const h = hex(text);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-4${h.slice(13, 16)}-a${h.slice(17, 20)}-${h.slice(20, 32)}`;
}

// The market: ten entries per category, every fourth with a second
// category, sorted by activations (most used first).
export function marketEntries() {
  const entries = [];
  let i = 0;
  for (const [ci, category] of CATEGORIES.entries()) {
    for (const [slug, description] of TOPICS[category]) {
      const h = parseInt(hex(slug).slice(0, 8), 16);
      const namespace = NAMESPACES[h % NAMESPACES.length];
      const categories = i % 4 === 3 ? [category, CATEGORIES[(ci + 1 + (h % 11)) % CATEGORIES.length]] : [category];
      const pkg = makePackage(skillFolder(slug, description, { index: i }));
      entries.push({
        record: {
          externalId: uuidFrom(`${namespace}/${slug}`),
          namespace,
          slug,
          displayName: titleCase(slug),
          description,
          categories,
          qualityScore: Math.round((0.55 + (h % 440) / 1000) * 1000) / 1000,
          verified: h % 3 === 0,
          stars: h % 4200,
          activations: (h >>> 4) % 250000,
          repoUrl: i % 5 === 4 ? null : `https://github.com/${namespace}/${slug}`,
        },
        description,
        version: `1.${i % 5}.${(h >>> 8) % 10}`,
        installTarget: 'agents',
        pkg,
      });
      i += 1;
    }
  }
  entries.sort((a, b) => b.record.activations - a.record.activations || (a.record.slug < b.record.slug ? -1 : 1));
  return entries;
}

export const CATALOG_TOPICS = [
  ['skill-creator', 'Creates a new skill folder with a SKILL.md and a reference page.'],
  ['git-workflow', 'Guides branching, rebasing and clean pull requests.'],
  ['pdf-reader', 'Extracts text, tables and figures from PDF files.'],
  ['spreadsheet-helper', 'Builds formulas, pivots and charts in spreadsheets.'],
  ['docs-writer', 'Writes and updates project documentation from the code.'],
  ['web-research', 'Researches a question on the web and cites every source.'],
  ['shell-helper', 'Writes safe, portable shell commands and explains them.'],
  ['brand-voice', "Keeps texts in the brand's voice and terminology."],
];

export function catalogEntries() {
  return CATALOG_TOPICS.map(([slug, description], i) => ({
    slug,
    name: slug,
    description,
    version: `2.${i}.0`,
    installTarget: 'agents',
    pkg: makePackage(skillFolder(slug, description, { index: i })),
  }));
}

const SEED_TIME = Date.parse('2026-01-05T09:00:00.000Z');
export const seedTime = (hours) => new Date(SEED_TIME + hours * 3600 * 1000).toISOString();

// The demo user's devices and synced skills (one synced from each device).
export function syncedSeed() {
  const devices = [
    { deviceKey: `device-${hex('demo-laptop').slice(0, 32)}`, name: 'demo-laptop', platform: 'macos' },
    { deviceKey: `device-${hex('demo-workstation').slice(0, 32)}`, name: 'demo-workstation', platform: 'macos' },
  ];
  const skills = [
    ['meeting-notes', 'Turns a meeting transcript into notes, decisions and action items.', 'agents', devices[0]],
    ['release-checklist', 'Walks a release through its checklist, step by step.', 'claude', devices[1]],
  ].map(([key, description, installTarget, device], i) => ({
    skillKey: key,
    description,
    installTarget,
    device: device.deviceKey,
    pkg: makePackage(skillFolder(key, description, { index: i })),
    at: seedTime(i * 5),
  }));
  return { devices, skills };
}

// Two teams: one the demo user owns, one a teammate owns with the demo user
// as a member.
export function teamsSeed() {
  const [ava, marco, bot] = TEAMMATES;
  const skill = (key, description, publisher, installTarget, hours, index) => ({
    skillKey: key,
    name: key,
    description,
    installTarget,
    publisherId: publisher.id,
    pkg: makePackage(skillFolder(key, description, { index })),
    createdAt: seedTime(hours),
    updatedAt: seedTime(hours + 30),
  });
  return [
    {
      id: 'team_platform0001',
      name: 'Platform Team',
      ownerId: DEMO_USER.id,
      members: [
        [DEMO_USER, 0],
        [ava, 2],
        [marco, 3],
        [bot, 4],
      ].map(([u, h]) => ({ userId: u.id, joinedAt: seedTime(h) })),
      skills: [
        skill(
          'deploy-runbook',
          'Steps to deploy, verify and roll back the platform services.',
          DEMO_USER,
          'agents',
          10,
          0,
        ),
        skill('incident-postmortem', 'Writes a blameless postmortem from an incident timeline.', ava, 'claude', 20, 1),
        skill('api-style-guide', "Checks HTTP APIs against the team's naming and error rules.", marco, 'agents', 30, 2),
      ],
    },
    {
      id: 'team_designguild01',
      name: 'Design Guild',
      ownerId: ava.id,
      members: [
        [ava, 1],
        [DEMO_USER, 6],
      ].map(([u, h]) => ({ userId: u.id, joinedAt: seedTime(h) })),
      skills: [
        skill('design-tokens', 'Keeps design tokens in sync between Figma and code.', ava, 'agents', 40, 3),
        skill(
          'accessibility-review',
          'Reviews screens for contrast, focus order and labels.',
          DEMO_USER,
          'codebuddy',
          50,
          4,
        ),
      ],
    },
  ];
}
