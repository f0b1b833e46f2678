// Shows how many activities the service knows, as a sign that it is up.
const status = document.getElementById("status");

async function showActivityCount() {
  const reply = await fetch("/getTasks");
  if (!reply.ok) return;
  const { tasks } = await reply.json();
  status.textContent = `Tally is running and knows ${(tasks ?? []).length} activities.`;
}

showActivityCount().catch(() => {});
